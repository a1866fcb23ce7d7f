// LinExpr cells made item by item from object arrays: each cell of the
// result from the item at its position (one array), or from the two items
// that broadcasting pairs there (two arrays), built once with its final
// term lists.
//
// An operand reads its items as terms:
//   VarTerms     a Var is the one term coeff * var (and a constant), as
//                LinExpr(coeff, var) and its scaling give it;
//   LinearTerms  a plain LinExpr is its own terms and constant, or, with a
//                factor, the scaled copy's (coefficients factor * c,
//                constant 0.0 + factor * c).
// A pair of items is summed as the scalar types add plain cells: the left
// item's terms, then the right's, constants added left + right.
//
// The builders check every item (all_items) once the result array exists,
// with the cyclic collector paused, and build nothing when one does not
// pass: the caller then takes its general path. No Python code runs between
// the check and the last cell built, so no item changes in between (making
// the result array can run Python code: a finalizer, a replaced
// numpy.empty). all_items alone serves as an early way out.
//
//   tnx::FloatCache floats;
//   tnx::VarTerms vars(var_type, 2.0, 0.0, floats);
//   tnx::LinearTerms cells(linexpr_type, std::nullopt, floats);
//   if (auto out = tnx::sum_items(linexpr_type, x, vars, e, cells)) return *out;
#ifndef TNX_CELL_ITEMS_H
#define TNX_CELL_ITEMS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <span>

#include "arrays/array_views.h"
#include "arrays/broadcast.h"
#include "cell_build.h"

namespace tnx {

// Var items: the term coeff * var, the constant given.
class VarTerms {
public:
    VarTerms(PyTypeObject *var_type, double coeff, double constant, FloatCache &floats)
        : var_type_(var_type), coeff_(hold(floats.get(coeff))), constant_(constant) {}

    bool check(PyObject *item) const { return var_type_ && Py_IS_TYPE(item, var_type_); }
    Py_ssize_t count(PyObject *) const { return 1; }
    double constant(PyObject *) const { return constant_; }
    void write(PyObject *item, PyObject *coeffs, PyObject *vars, Py_ssize_t at) const {
        PyList_SET_ITEM(coeffs, at, Py_NewRef(coeff_.ptr()));
        PyList_SET_ITEM(vars, at, Py_NewRef(item));
    }

private:
    PyTypeObject *var_type_;
    pybind11::object coeff_;  // held: other terms may evict it from the cache
    double constant_;
};

// Plain LinExpr items (cont_ref None, two parallel lists), read as they are
// or scaled by a factor; a scaled item's coefficients must be floats.
class LinearTerms {
public:
    LinearTerms(PyTypeObject *linexpr_type, std::optional<double> factor, FloatCache &floats)
        : type_(linexpr_type), factor_(factor), floats_(floats) {}

    bool check(PyObject *item) const;
    Py_ssize_t count(PyObject *item) const {
        return PyList_GET_SIZE(reinterpret_cast<TnxLinExprObject *>(item)->coeffs);
    }
    double constant(PyObject *item) const {
        const double c = reinterpret_cast<TnxLinExprObject *>(item)->constant;
        return factor_ ? 0.0 + *factor_ * c : c;
    }
    void write(PyObject *item, PyObject *coeffs, PyObject *vars, Py_ssize_t at) const;

private:
    PyTypeObject *type_;
    std::optional<double> factor_;
    FloatCache &floats_;
};

// Whether every item of `items` passes the operand's check.
template <class Terms>
bool all_items(const ObjectArrayView &items, const Terms &terms) {
    for (PyObject *item : items)
        if (!terms.check(item)) return false;
    return true;
}

namespace detail {

// A new cell of the terms of the given items (each with its operand), in
// order; constants added left to right.
template <class... Items>
pybind11::object cell_of(PyTypeObject *type, const Items &...items) {
    const Py_ssize_t n = (items.terms.count(items.item) + ...);
    pybind11::object coeffs = own(PyList_New(n)), vars = own(PyList_New(n));
    Py_ssize_t at = 0;
    auto put = [&](const auto &it) {
        it.terms.write(it.item, coeffs.ptr(), vars.ptr(), at);
        at += it.terms.count(it.item);
    };
    (put(items), ...);
    double constant = 0.0;
    bool first = true;
    auto add = [&](const auto &it) {
        const double c = it.terms.constant(it.item);
        constant = first ? c : constant + c;
        first = false;
    };
    (add(items), ...);
    return linexpr_with_lists(type, constant, std::move(coeffs), std::move(vars));
}

template <class Terms>
struct Item {
    const Terms &terms;
    PyObject *item;
};

}  // namespace detail

// Stores in cells[i] (C order) the cell made from item i; as many cells as
// items. False, with nothing stored, when an item does not pass.
template <class Terms>
[[nodiscard]] bool fill_items(PyTypeObject *type, std::span<PyObject *> cells,
                              const ObjectArrayView &items, const Terms &terms) {
    if (static_cast<Index>(cells.size()) != items.size())
        throw pybind11::value_error("cells and items differ in number");
    GcPause pause;
    if (!all_items(items, terms)) return false;
    size_t flat = 0;
    for (PyObject *item : items) {
        pybind11::object cell = detail::cell_of(type, detail::Item<Terms>{terms, item});
        ObjectArrayView::replace(cells[flat++], cell.ptr());
    }
    return true;
}

// A new object array of the shape of `items`, cell i made from item i;
// nothing when an item does not pass.
template <class Terms>
std::optional<pybind11::object> map_items(PyTypeObject *type, const ObjectArrayView &items,
                                          const Terms &terms) {
    pybind11::object out = new_object_array(items.shape());
    ObjectArrayView dest(out.ptr(), true);
    if (!fill_items(type, dest.span(), items, terms)) return std::nullopt;
    return out;
}

// A new object array of the broadcast shape of `a` and `b` (NumPy's
// ValueError when they do not broadcast), each cell the sum of the two
// items broadcasting pairs there, `a`'s terms first; nothing when an item
// of either does not pass.
template <class Left, class Right>
std::optional<pybind11::object> sum_items(PyTypeObject *type, const ObjectArrayView &a,
                                          const Left &left, const ObjectArrayView &b,
                                          const Right &right) {
    const std::vector<Index> shape = broadcast_shape_or_throw(a.shape(), b.shape());
    pybind11::object out = new_object_array(shape);
    ObjectArrayView dest(out.ptr(), true);
    const std::span<PyObject *> cells = dest.span();
    GcPause pause;
    if (!all_items(a, left) || !all_items(b, right)) return std::nullopt;
    size_t flat = 0;
    broadcast_walk(a, b, [&](char *pa, char *pb) {
        pybind11::object cell =
            detail::cell_of(type, detail::Item<Left>{left, ObjectArrayView::cell(pa)},
                            detail::Item<Right>{right, ObjectArrayView::cell(pb)});
        ObjectArrayView::replace(cells[flat++], cell.ptr());
    });
    return out;
}

// A new object array of the broadcast shape of the Var items `vars` and the
// float64 `numbers`, each cell the one term number * var without constant,
// as a number times a Var gives it; nothing unless every item is a Var of
// `var_type`.
std::optional<pybind11::object> var_products(PyTypeObject *type, PyTypeObject *var_type,
                                             const ObjectArrayView &vars,
                                             const TypedArrayView<double> &numbers);

}  // namespace tnx

#endif  // TNX_CELL_ITEMS_H
