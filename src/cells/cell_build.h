// Building LinExpr and QuadExpr cells with all their terms at once.
//
// A new cell is made by calling its type without arguments (a zero
// expression with its own empty lists and cont_ref None); its term lists are
// then replaced by new lists of their final length, filled directly. The
// type objects are the ones a module bound at load with the layout size
// check. Every cell read here is type-checked and its parallel lists
// compared before anything is taken from them.
//
// Terms come from sources, callables of the term number k:
//   coefficients: double(Index k)       e.g. coeffs_from(span), same_coeff(1.0)
//   variables:    PyObject *(Index k)   borrowed, e.g. vars_from(span),
//                                       GatherVars<I>(objects, indices)
// One FloatCache per build shares the float object of equal coefficients.
//
//   tnx::FloatCache floats;
//   py::object le = tnx::make_linexpr(type, 0.0, n, tnx::coeffs_from(data),
//                                     tnx::GatherVars<std::int32_t>(vars, cols), floats);
//   tnx::extend_terms(sum_cell, summand_cell);      // one list resize per list
//   tnx::sum_linexprs(type, result_cells, walk);     // many cells into fewer
//   py::object copy = tnx::copy_linexpr(type, cell);
#ifndef TNX_CELL_BUILD_H
#define TNX_CELL_BUILD_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernels/strided_walk.h"
#include "runtime/pyref.h"
#include "nucleus_cells.h"

namespace tnx {

// Float objects of one build: equal values (bit for bit) share one object
// while it stays in the cache. A small direct-mapped table, so a build of
// distinct values costs no more than making each float.
class FloatCache {
public:
    FloatCache() = default;
    FloatCache(const FloatCache &) = delete;
    FloatCache &operator=(const FloatCache &) = delete;
    ~FloatCache();

    // Borrowed, valid while the cache lives; throws on allocation failure.
    PyObject *get(double value);

private:
    struct Slot {
        std::uint64_t bits = 0;
        PyObject *obj = nullptr;  // owned
    };
    std::array<Slot, 64> slots_{};
};

// ---- sources ----------------------------------------------------------------

inline auto coeffs_from(std::span<const double> values) {
    return [values](Index k) { return values[k]; };
}

inline auto same_coeff(double value) {
    return [value](Index) { return value; };
}

// Cells of a contiguous object array, in order (NULL cells read as None).
inline auto vars_from(std::span<PyObject *const> cells) {
    return [cells](Index k) { PyObject *o = cells[k]; return o ? o : Py_None; };
}

// objects[indices[k]]: the gather of a sparse row's columns from a variable
// vector. Every index is checked against the vector's length when the source
// is made (IndexError).
template <typename I>
class GatherVars {
public:
    GatherVars(std::span<PyObject *const> objects, std::span<const I> indices)
        : objects_(objects), indices_(indices) {
        const auto n = static_cast<std::uint64_t>(objects.size());
        for (I i : indices)
            if (i < 0 || static_cast<std::uint64_t>(i) >= n)
                throw pybind11::index_error("index " + std::to_string(i) +
                                            " is out of bounds for a vector of length " +
                                            std::to_string(n));
    }
    PyObject *operator()(Index k) const {
        PyObject *o = objects_[static_cast<size_t>(indices_[k])];
        return o ? o : Py_None;
    }

private:
    std::span<PyObject *const> objects_;
    std::span<const I> indices_;
};

// ---- new cells --------------------------------------------------------------

// A new zero cell of `type`, checked to be one (TypeError otherwise).
pybind11::object new_linexpr(PyTypeObject *type);
pybind11::object new_quadexpr(PyTypeObject *type);

// A new LinExpr of `type` that takes over two lists of equal length as its
// term lists: constant + the terms, cont_ref None. The bound LinExpr type
// is allocated and its fields written directly (what LinExpr() followed by
// writing the fields gives, without the empty lists it makes first); a
// type of Python's making is called as usual.
pybind11::object linexpr_with_lists(PyTypeObject *type, double constant, pybind11::object coeffs,
                                    pybind11::object vars);

// Lists that cells gave up, held until the caller's collector pause has
// ended: releasing a list runs its items' finalizers, which may run any
// code. An empty list has no item and goes at once, so a bulk write over
// new cells holds nothing.
class ReleasedLists {
public:
    template <size_t N>
    void keep(std::array<pybind11::object, N> &&lists) {
        for (pybind11::object &list : lists)
            if (list && !(PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 0))
                held_.push_back(std::move(list));
    }

private:
    std::vector<pybind11::object> held_;
};

namespace detail {

// A new list of n items make(k) (new references).
template <typename Make>
pybind11::object filled_list(Index n, Make &&make) {
    pybind11::object list = own(PyList_New(n));
    for (Index k = 0; k < n; ++k) PyList_SET_ITEM(list.ptr(), k, Py_NewRef(make(k)));
    return list;
}

template <typename Coef>
pybind11::object coeff_list(Index n, Coef &&coef, FloatCache &floats) {
    return filled_list(n, [&](Index k) { return floats.get(coef(k)); });
}

// Stores each list in its field at once and hands back the lists replaced,
// for the caller to release once every write is done: releasing a list runs
// its items' finalizers, which may run any code (free the cell written, too).
template <size_t N>
[[nodiscard]] std::array<pybind11::object, N> exchange_fields(
    const std::array<PyObject **, N> &fields, const std::array<pybind11::object, N> &lists) {
    std::array<pybind11::object, N> old;
    for (size_t i = 0; i < N; ++i) {
        old[i] = pybind11::reinterpret_steal<pybind11::object>(*fields[i]);
        *fields[i] = Py_NewRef(lists[i].ptr());
    }
    return old;
}

// exchange_fields, releasing the old lists at once: the last touch of the
// cell.
template <size_t N>
void replace_fields(const std::array<PyObject **, N> &fields,
                    const std::array<pybind11::object, N> &lists) {
    (void)exchange_fields(fields, lists);
}

}  // namespace detail

// Replaces the terms of a LinExpr (a checked cell: linexpr_cell) by n terms
// coef(k) * var(k); the constant and cont_ref stay as they are.
template <typename Coef, typename Var>
void set_linear_terms(TnxLinExprObject *e, Index n, Coef &&coef, Var &&var, FloatCache &floats) {
    pybind11::object coeffs = detail::coeff_list(n, coef, floats);
    pybind11::object vars = detail::filled_list(n, var);
    detail::replace_fields<2>({&e->coeffs, &e->vars}, {coeffs, vars});
}

// Replaces the quadratic terms of a QuadExpr (a checked cell) by n terms
// coef(k) * var1(k) * var2(k); its linear part stays as it is. Returns the
// lists replaced, for the caller to release outside any collector pause:
// releasing them runs their items' finalizers.
template <typename Coef, typename Var1, typename Var2>
[[nodiscard]] std::array<pybind11::object, 3> set_quadratic_terms(
    TnxQuadExprObject *q, Index n, Coef &&coef, Var1 &&var1, Var2 &&var2, FloatCache &floats) {
    pybind11::object coeffs = detail::coeff_list(n, coef, floats);
    pybind11::object vars1 = detail::filled_list(n, var1);
    pybind11::object vars2 = detail::filled_list(n, var2);
    return detail::exchange_fields<3>({&q->coeffs, &q->vars1, &q->vars2}, {coeffs, vars1, vars2});
}

// A new LinExpr: constant + the n terms coef(k) * var(k).
template <typename Coef, typename Var>
pybind11::object make_linexpr(PyTypeObject *type, double constant, Index n, Coef &&coef,
                              Var &&var, FloatCache &floats) {
    pybind11::object coeffs = detail::coeff_list(n, coef, floats);
    pybind11::object vars = detail::filled_list(n, var);
    return linexpr_with_lists(type, constant, std::move(coeffs), std::move(vars));
}

// A new QuadExpr of the n quadratic terms coef(k) * var1(k) * var2(k), with
// an empty linear part; fill that with set_linear_terms on
// quad_linear_part(q, linexpr_type).
template <typename Coef, typename Var1, typename Var2>
pybind11::object make_quadexpr(PyTypeObject *type, Index n, Coef &&coef, Var1 &&var1,
                               Var2 &&var2, FloatCache &floats) {
    pybind11::object cell = new_quadexpr(type);
    // A new cell's lists are empty: releasing them runs nothing.
    (void)set_quadratic_terms(reinterpret_cast<TnxQuadExprObject *>(cell.ptr()), n, coef, var1,
                              var2, floats);
    return cell;
}

// ---- growing cells ----------------------------------------------------------

// Appends the terms of `src` to those of `dst` (the quadratic terms, for
// QuadExpr), each list grown once and kept as the same list object; `dst`
// may be `src`. Constants, linear parts and cont_ref are the caller's.
void extend_terms(TnxLinExprObject *dst, const TnxLinExprObject *src);
void extend_terms(TnxQuadExprObject *dst, const TnxQuadExprObject *src);

// Appends n terms coef(k) * var(k) to a LinExpr, each list grown once.
template <typename Coef, typename Var>
void extend_linear_terms(TnxLinExprObject *e, Index n, Coef &&coef, Var &&var,
                         FloatCache &floats) {
    linexpr_term_count(e);
    pybind11::object coeffs = detail::coeff_list(n, coef, floats);
    pybind11::object vars = detail::filled_list(n, var);
    grow_parallel(ListGrowth::Extend, {e->coeffs, e->vars}, {coeffs.ptr(), vars.ptr()});
}

// ---- reading coefficients ----------------------------------------------------

// Appends float(item) for the first n items of `list` (fewer when it has
// fewer), the list held throughout and each item held while its conversion
// runs: a coefficient that is no float may run code as it converts.
void read_coefficients(PyObject *list, Py_ssize_t n, std::vector<double> &out);

// ---- scaling ----------------------------------------------------------------

// Multiplies a LinExpr cell by `factor` in place, as its _mul(factor) does:
// the constant, and every coefficient into a new list of the same length.
// A cell of a subtype, or one that defers to another (cont_ref set), is
// scaled by its own _mul. TypeError for a cell that is no LinExpr.
void scale_linexpr(PyTypeObject *type, PyObject *cell, double factor, FloatCache &floats);

// A new cell equal to `src` times `factor`, as LinExpr(src) followed by
// _mul(factor) makes it.
pybind11::object scaled_linexpr(PyTypeObject *type, PyObject *src, double factor,
                                FloatCache &floats);

// ---- sums of cells ----------------------------------------------------------

namespace detail {

// For each result position, the first position that holds the same cell,
// when some cell stands at several positions; empty when every cell stands
// at one only. An array holds a cell once per position, so cells held by
// nothing else, as the new cells of MLinExpr._zeros_full are, tell this by
// their reference counts alone.
std::vector<Index> first_positions(std::span<PyObject *const> results);

[[noreturn]] void no_such_result(const char *what, Index pos, size_t results);

// New term lists for LinExpr result cells: each made at its final length
// with the result's own terms first, then given the terms counted for it,
// and stored into every result only once all are full. The lists the
// results held come back from store(), for the caller to release once the
// collector runs again: releasing them runs their items' finalizers.
class ResultLists {
public:
    // `added[pos]`: the terms to come for result `pos`. `first`, from
    // first_positions: a position whose cell stands at an earlier one too
    // gets no lists, its terms being taken for the first. TypeError for a
    // result that is no LinExpr.
    ResultLists(PyTypeObject *type, std::span<PyObject *const> results,
                std::span<const Py_ssize_t> added, std::span<const Index> first);

    // Takes over the references coeff and var as the next term of result
    // `pos`.
    void take(Index pos, PyObject *coeff, PyObject *var) {
        const auto p = static_cast<size_t>(pos);
        if (p >= fills_.size() || fills_[p].next == fills_[p].size) [[unlikely]]
            too_many(coeff, var);
        Fill &fill = fills_[p];
        fill.coeffs[fill.next] = coeff;
        fill.vars[fill.next] = var;
        ++fill.next;
    }

    // Writes each result's lists, and its constant from `constants` when
    // given (positions that got no lists are left alone).
    [[nodiscard]] ReleasedLists store(std::span<const double> constants = {});

private:
    // The items of a result's new lists, which keep their length until
    // stored.
    struct Fill {
        PyObject **coeffs = nullptr, **vars = nullptr;
        Py_ssize_t next = 0, size = 0;  // the next item to fill, and the length
    };
    TnxLinExprObject *result(size_t pos) const;
    [[noreturn]] static void too_many(PyObject *coeff, PyObject *var);

    PyTypeObject *type_;
    std::span<PyObject *const> results_;
    std::vector<Fill> fills_;                // per result
    std::vector<pybind11::object> lists_;   // coeffs and vars per result, none for a repeat
};

// The gathering of sum_linexprs: the summands' terms, with the position of
// their result, in visiting order (owned references), then spread into new
// lists of each result's final length.
class LinearSum {
public:
    // `summands`: the number of add() calls to come, a hint.
    LinearSum(PyTypeObject *type, std::span<PyObject *const> results, Index summands);
    ~LinearSum();
    LinearSum(const LinearSum &) = delete;
    LinearSum &operator=(const LinearSum &) = delete;

    // Checks a summand and takes its constant and terms for result `pos`.
    void add(PyObject *summand, Index pos);
    // Stores each result's new lists (its own terms first) and constant,
    // under a collector pause of its own; the lists replaced are released
    // after it.
    void store();

private:
    struct Term {
        Index pos;
        PyObject *coeff;  // owned until store() moves it into a list
        PyObject *var;    // likewise
    };
    PyTypeObject *type_;
    std::span<PyObject *const> results_;
    std::vector<Index> first_;        // first_positions of the results
    std::vector<Py_ssize_t> counts_;  // terms gathered per result
    std::vector<double> constants_;
    std::vector<Term> terms_;
};

// sum_terms with the position of each term's result mapped by slot(pos).
template <typename Walk, typename Slot>
void sum_terms_into(PyTypeObject *type, std::span<PyObject *const> results,
                    std::span<const Index> first, Walk &walk, Slot &&slot) {
    std::vector<Py_ssize_t> counts(results.size());
    walk([&](PyObject *, PyObject *, Index pos) {
        if (static_cast<size_t>(pos) >= counts.size()) [[unlikely]]
            no_such_result("term", pos, counts.size());
        ++counts[static_cast<size_t>(slot(pos))];
    });
    ReleasedLists replaced;  // released once the pause has ended
    GcPause pause;  // each result's own terms are copied by the count read first
    ResultLists lists(type, results, counts, first);
    walk([&](PyObject *coeff, PyObject *var, Index pos) {
        lists.take(slot(pos), Py_NewRef(coeff), Py_NewRef(var));
    });
    replaced = lists.store();
}

}  // namespace detail

// Adds LinExpr cells (summands) into result cells: the constant of a result
// grows by its summands' constants in visiting order, and its term lists
// become its own terms followed by its summands' terms in visiting order,
// each list made once at its final length. `walk(visit)` calls
// visit(summand, pos) for each of the `summands` summands, with the position
// of its result in `results`; it may run Python code between the visits, as
// the terms taken are held. Results are written only once every summand has
// been read. A cell at several positions is one result: it gathers the
// summands of all of them, in visiting order.
template <typename Walk>
void sum_linexprs(PyTypeObject *type, std::span<PyObject *const> results, Index summands,
                  Walk &&walk) {
    detail::LinearSum sum(type, results, summands);
    walk([&](PyObject *summand, Index pos) { sum.add(summand, pos); });
    sum.store();
}

// Adds single terms into result cells as sum_linexprs adds summands, each
// result's constant kept: `walk(visit)` calls visit(coeff, var, pos) for
// every term (borrowed references), and is called twice, to count and to
// fill, so it must visit the same terms each time and run no Python code.
template <typename Walk>
void sum_terms(PyTypeObject *type, std::span<PyObject *const> results, Walk &&walk) {
    const std::vector<Index> first = detail::first_positions(results);
    if (first.empty()) {
        detail::sum_terms_into(type, results, {}, walk, [](Index pos) { return pos; });
    } else {
        // A position out of range stays as it is, for take() to refuse.
        detail::sum_terms_into(type, results, first, walk, [&](Index pos) {
            return static_cast<size_t>(pos) < first.size() ? first[static_cast<size_t>(pos)] : pos;
        });
    }
}

// ---- copies -----------------------------------------------------------------

// Makes `dst` equal to `src`: new lists with the same items, the constant
// and cont_ref (shared, as cont_ref may be).
void assign_terms(TnxLinExprObject *dst, const TnxLinExprObject *src);
// Makes the quadratic terms of `dst` those of `src`, new lists; its linear
// part stays as it is.
void assign_quadratic_terms(TnxQuadExprObject *dst, const TnxQuadExprObject *src);

// A new cell equal to `src`, as src.copy() gives it. A plain cell (cont_ref
// None) is copied field by field; one that defers to another expression
// through cont_ref is copied by its own copy().
pybind11::object copy_linexpr(PyTypeObject *type, PyObject *src);
pybind11::object copy_quadexpr(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *src);

}  // namespace tnx

#endif  // TNX_CELL_BUILD_H
