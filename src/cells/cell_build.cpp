/*
 * Builds and rewrites LinExpr and QuadExpr cells by making new term lists at their final length,
 * filling them, and swapping them into the cell's fields. FloatCache lets equal coefficients of
 * one build share a float object. Sums either gather the summands' terms first (LinearSum) or
 * count them and fill in a second walk (ResultLists), and no result is written until every term is
 * in hand. Lists taken out of cells are released only after the collector pause ends, since
 * releasing them runs finalizers. Copying and scaling go field by field for plain cells of the
 * exact type, and otherwise call the cell's own copy() or _mul.
 */
#include "cell_build.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tnx {

// Each slot owns its float; empty slots hold NULL.
FloatCache::~FloatCache() {
    for (Slot &slot : slots_) Py_XDECREF(slot.obj);
}

PyObject *FloatCache::get(double value) {
    // Keyed by bit pattern, so 0.0 and -0.0 get different objects, while NaNs with identical bits
    // share one.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // Fibonacci hashing: the top bits of the product pick the slot.
    Slot &slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> 58];
    if (slot.obj && slot.bits == bits) return slot.obj;
    PyObject *obj = PyFloat_FromDouble(value);
    if (!obj) throw py::error_already_set();
    // A miss replaces whatever the slot held. The returned pointer stays owned by the slot, so
    // callers take their own reference at once, as filled_list does.
    PyObject *evicted = slot.obj;
    slot = {bits, obj};
    Py_XDECREF(evicted);  // a float runs no code as it goes
    return obj;
}

py::object new_linexpr(PyTypeObject *type) {
    // A static (bound) type is built directly with two empty lists. A heap type is called and then
    // checked through linexpr_cell and the term count. Neither path recurses back into
    // linexpr_with_lists' heap branch.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        return linexpr_with_lists(type, 0.0, own(PyList_New(0)), own(PyList_New(0)));
    py::object cell = own(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
    linexpr_term_count(linexpr_cell(cell.ptr(), type));
    return cell;
}

py::object linexpr_with_lists(PyTypeObject *type, double constant, py::object coeffs,
                              py::object vars) {
    // Both lists are checked before any cell exists, so parallel lists of equal length are an
    // invariant of every cell made here.
    if (!PyList_Check(coeffs.ptr()) || !PyList_Check(vars.ptr()) ||
        PyList_GET_SIZE(coeffs.ptr()) != PyList_GET_SIZE(vars.ptr()))
        throw py::value_error("LinExpr terms need two lists of equal length");
    // A Python subclass is constructed normally. Its fresh empty lists are swapped out and
    // released at once, which runs nothing.
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        py::object cell = new_linexpr(type);
        auto *e = reinterpret_cast<TnxLinExprObject *>(cell.ptr());
        detail::replace_fields<2>({&e->coeffs, &e->vars}, {coeffs, vars});
        e->constant = constant;
        return cell;
    }
    // The fields start NULL, which the collector's traversal skips; they
    // are all written before anything else runs.
    py::object cell = own(type->tp_alloc(type, 0));
    auto *e = reinterpret_cast<TnxLinExprObject *>(cell.ptr());
    e->constant = constant;
    e->coeffs = coeffs.release().ptr();
    e->vars = vars.release().ptr();
    // None marks a plain cell, one that defers to nothing.
    e->cont_ref = Py_NewRef(Py_None);
    return cell;
}

py::object new_quadexpr(PyTypeObject *type) {
    py::object cell = own(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
    quadexpr_term_count(quadexpr_cell(cell.ptr(), type));
    return cell;
}

void extend_terms(TnxLinExprObject *dst, const TnxLinExprObject *src) {
    // Both term counts are checked before anything grows, so mismatched lists throw before either
    // list changes.
    linexpr_term_count(dst);
    linexpr_term_count(src);
    grow_parallel(ListGrowth::Extend, {dst->coeffs, dst->vars}, {src->coeffs, src->vars});
}

void extend_terms(TnxQuadExprObject *dst, const TnxQuadExprObject *src) {
    quadexpr_term_count(dst);
    quadexpr_term_count(src);
    grow_parallel(ListGrowth::Extend, {dst->coeffs, dst->vars1, dst->vars2},
                  {src->coeffs, src->vars1, src->vars2});
}

namespace detail {

std::vector<Index> first_positions(std::span<PyObject *const> results) {
    // A cell at two positions has a reference count of at least 2, so if every cell has a count of
    // 1, none can repeat. NULL entries are skipped here, but below they all map to the first NULL
    // position.
    if (std::all_of(results.begin(), results.end(),
                    [](PyObject *cell) { return !cell || Py_REFCNT(cell) == 1; }))
        return {};
    std::unordered_map<PyObject *, Index> seen;
    seen.reserve(results.size());
    std::vector<Index> first(results.size());
    bool repeated = false;
    // For results [a,b,a], first becomes [0,1,0]. When no repeat turns up, it is cleared so
    // callers treat every position as distinct.
    for (size_t pos = 0; pos < results.size(); ++pos) {
        const auto [at, fresh] = seen.try_emplace(results[pos], static_cast<Index>(pos));
        first[pos] = at->second;
        repeated = repeated || !fresh;
    }
    if (!repeated) first.clear();
    return first;
}

void no_such_result(const char *what, Index pos, size_t results) {
    // For example, "summand for result 7 of 5".
    throw py::index_error(std::string(what) + " for result " + std::to_string(pos) + " of " +
                          std::to_string(results));
}

ResultLists::ResultLists(PyTypeObject *type, std::span<PyObject *const> results,
                         std::span<const Py_ssize_t> added, std::span<const Index> first)
    : type_(type), results_(results), fills_(results.size()) {
    lists_.reserve(2 * results.size());
    for (size_t pos = 0; pos < results.size(); ++pos) {
        // A repeated position gets two null objects, so lists_ stays indexed at 2*pos and 2*pos+1.
        // Its Fill keeps size 0, so take() refuses terms sent there directly.
        if (!first.empty() && first[pos] != static_cast<Index>(pos)) {
            lists_.resize(lists_.size() + 2);
            continue;
        }
        const TnxLinExprObject *e = result(pos);
        const Py_ssize_t kept = linexpr_term_count(e);
        // The final length is the result's current terms plus those announced for it. The current
        // terms are copied in with new references, and the rest wait for take().
        const Py_ssize_t size = kept + added[pos];
        // Items stay NULL until filled; a list dropped half filled releases
        // only what it holds.
        PyObject *coeffs = lists_.emplace_back(own(PyList_New(size))).ptr();
        PyObject *vars = lists_.emplace_back(own(PyList_New(size))).ptr();
        fills_[pos] = {reinterpret_cast<PyListObject *>(coeffs)->ob_item,
                       reinterpret_cast<PyListObject *>(vars)->ob_item, kept, size};
        for (Py_ssize_t k = 0; k < kept; ++k) {
            PyList_SET_ITEM(coeffs, k, Py_NewRef(PyList_GET_ITEM(e->coeffs, k)));
            PyList_SET_ITEM(vars, k, Py_NewRef(PyList_GET_ITEM(e->vars, k)));
        }
    }
}

TnxLinExprObject *ResultLists::result(size_t pos) const {
    PyObject *cell = results_[pos];
    // A NULL cell is read as None, which the type check in linexpr_cell refuses.
    return linexpr_cell(cell ? cell : Py_None, type_);
}

void ResultLists::too_many(PyObject *coeff, PyObject *var) {
    // take() was handed these references, and they are dropped here rather than leaked when the
    // count is exceeded.
    Py_DECREF(coeff);
    Py_DECREF(var);
    throw std::logic_error("more terms than counted for a result");
}

ReleasedLists ResultLists::store(std::span<const double> constants) {
    // Every list must be full before any is stored, so no cell ever holds a list with NULL items.
    for (const Fill &fill : fills_)
        if (fill.next != fill.size) throw std::logic_error("fewer terms than counted for a result");
    // Every result is written before any old list is released.
    ReleasedLists replaced;
    for (size_t pos = 0; pos < results_.size(); ++pos) {
        const pybind11::object &coeffs = lists_[2 * pos], &vars = lists_[2 * pos + 1];
        // Positions without lists are repeats of an earlier position and were written there. An
        // empty constants span leaves every constant as it was.
        if (!coeffs) continue;
        TnxLinExprObject *e = result(pos);
        if (!constants.empty()) e->constant = constants[pos];
        replaced.keep(exchange_fields<2>({&e->coeffs, &e->vars}, {coeffs, vars}));
    }
    return replaced;
}

LinearSum::LinearSum(PyTypeObject *type, std::span<PyObject *const> results, Index summands)
    : type_(type),
      results_(results),
      first_(first_positions(results)),
      counts_(results.size()),
      constants_(results.size()) {
    terms_.reserve(static_cast<size_t>(summands));  // most cells hold a term or more
    for (size_t pos = 0; pos < results.size(); ++pos) {
        PyObject *cell = results[pos];
        // Each result's starting constant, to which its summands' constants are added.
        constants_[pos] = linexpr_cell(cell ? cell : Py_None, type)->constant;
    }
}

LinearSum::~LinearSum() {
    for (const Term &t : terms_) {
        Py_XDECREF(t.coeff);
        Py_XDECREF(t.var);
    }
}

void LinearSum::add(PyObject *summand, Index pos) {
    // The bound check uses the raw position, before mapping it to the first position of the same
    // cell.
    if (static_cast<size_t>(pos) >= counts_.size()) no_such_result("summand", pos, counts_.size());
    if (!first_.empty()) pos = first_[static_cast<size_t>(pos)];
    const TnxLinExprObject *e = linexpr_cell(summand, type_);
    const Py_ssize_t n = linexpr_term_count(e);
    // Terms are held with new references, so the walk may run Python code between add() calls
    // without freeing them.
    constants_[pos] += e->constant;
    counts_[pos] += n;
    for (Py_ssize_t k = 0; k < n; ++k)
        terms_.push_back({pos, Py_NewRef(PyList_GET_ITEM(e->coeffs, k)),
                          Py_NewRef(PyList_GET_ITEM(e->vars, k))});
}

void LinearSum::store() {
    // Declared before the pause, so the pause is destroyed first and the old lists are released
    // only after collection resumes.
    ReleasedLists replaced;  // released once the pause below has ended
    // Each result's own terms are copied by the count read before its new
    // lists were made.
    GcPause pause;
    ResultLists lists(type_, results_, counts_, first_);
    // The references move from the gathered terms into the lists.
    for (Term &t : terms_)
        lists.take(t.pos, std::exchange(t.coeff, nullptr), std::exchange(t.var, nullptr));
    replaced = lists.store(constants_);
}

}  // namespace detail

namespace {

// The slice is clamped to the list's length and holds new references to the items.
py::object list_copy(PyObject *list, Py_ssize_t n) { return own(PyList_GetSlice(list, 0, n)); }

// Copies of a cell's parallel term lists (its fields), each of the length
// count() checks and reads. They are made paused, so that all of them have
// that length; the caller releases the lists they replace after the pause,
// as their items' finalizers may run any code.
template <size_t N, typename Count>
std::array<py::object, N> parallel_copies(Count &&count,
                                          const std::array<PyObject *const *, N> &fields) {
    GcPause pause;
    const Py_ssize_t n = count();
    std::array<py::object, N> copies;
    for (size_t i = 0; i < N; ++i) copies[i] = list_copy(*fields[i], n);
    return copies;
}

// src.copy(), checked to give a cell of `type`.
py::object copy_by_method(PyObject *src, PyTypeObject *type) {
    // A subtype instance passes. Any other result raises TypeError naming both types.
    py::object copy = own(PyObject_CallMethod(src, "copy", nullptr));
    if (!PyObject_TypeCheck(copy.ptr(), type))
        throw py::type_error(std::string("copy() gave ") + Py_TYPE(copy.ptr())->tp_name +
                             ", expected " + type->tp_name);
    return copy;
}

}  // namespace

void assign_terms(TnxLinExprObject *dst, const TnxLinExprObject *src) {
    auto [coeffs, vars] =
        parallel_copies<2>([&] { return linexpr_term_count(src); }, {&src->coeffs, &src->vars});
    // A plain cont_ref is stored as None, while a deferring one is shared. dst's old lists and
    // cont_ref are released at once.
    py::object cont_ref = hold(is_plain(src->cont_ref) ? Py_None : src->cont_ref);
    dst->constant = src->constant;
    detail::replace_fields<3>({&dst->coeffs, &dst->vars, &dst->cont_ref}, {coeffs, vars, cont_ref});
}

void assign_quadratic_terms(TnxQuadExprObject *dst, const TnxQuadExprObject *src) {
    detail::replace_fields<3>({&dst->coeffs, &dst->vars1, &dst->vars2},
                              parallel_copies<3>([&] { return quadexpr_term_count(src); },
                                                 {&src->coeffs, &src->vars1, &src->vars2}));
}

// A deferring cell uses its own copy(). For a plain cell the pause keeps the counted length and
// the sliced lists consistent.
py::object copy_linexpr(PyTypeObject *type, PyObject *src) {
    const TnxLinExprObject *s = linexpr_cell(src, type);
    if (!is_plain(s->cont_ref)) return copy_by_method(src, type);
    GcPause pause;
    auto [coeffs, vars] =
        parallel_copies<2>([&] { return linexpr_term_count(s); }, {&s->coeffs, &s->vars});
    return linexpr_with_lists(type, s->constant, std::move(coeffs), std::move(vars));
}

void read_coefficients(PyObject *list, Py_ssize_t n, std::vector<double> &out) {
    py::object held = hold(list);
    // The list is held and its size re-read on every pass, since converting an item may run code
    // that shrinks it.
    for (Py_ssize_t k = 0; k < n && k < PyList_GET_SIZE(held.ptr()); ++k) {
        PyObject *item = PyList_GET_ITEM(held.ptr(), k);
        if (PyFloat_Check(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
        } else {
            py::object held_item = hold(item);
            out.push_back(to_double(held_item));
        }
    }
}

namespace {

// Whether a cell is scaled field by field: of the type itself, and plain.
bool scaled_in_place(PyObject *cell, PyTypeObject *type) {
    return Py_IS_TYPE(cell, type) &&
           is_plain(reinterpret_cast<const TnxLinExprObject *>(cell)->cont_ref);
}

// factor times each coefficient of a checked cell, read before anything
// is built: a coefficient that is no float may run code as it converts.
std::vector<double> scaled_coeffs(const TnxLinExprObject *e, double factor) {
    // Coefficients are converted before anything is built, since a non-float may run code. The
    // size is re-read on each pass and compared afterwards, and a change raises ValueError.
    std::vector<double> out;
    out.reserve(static_cast<size_t>(linexpr_term_count(e)));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(e->coeffs); ++k) {
        PyObject *c = PyList_GET_ITEM(e->coeffs, k);
        if (PyFloat_CheckExact(c)) {
            out.push_back(factor * PyFloat_AS_DOUBLE(c));
        } else {
            py::object held = hold(c);
            out.push_back(factor * to_double(held));
        }
    }
    if (static_cast<Py_ssize_t>(out.size()) != linexpr_term_count(e))
        throw py::value_error("LinExpr terms changed while they were read");
    return out;
}

}  // namespace

void scale_linexpr(PyTypeObject *type, PyObject *cell, double factor, FloatCache &floats) {
    TnxLinExprObject *e = linexpr_cell(cell, type);
    if (!scaled_in_place(cell, type)) {
        py::object held = hold(cell);
        // The cell is held across its own _mul, and _mul's return value is discarded.
        own(PyObject_CallMethod(cell, "_mul", "d", factor));
        return;
    }
    const std::vector<double> coeffs = scaled_coeffs(e, factor);
    py::object list;
    {
        GcPause pause;
        list = detail::coeff_list(static_cast<Index>(coeffs.size()), coeffs_from(coeffs), floats);
    }
    // Adding 0.0 turns -0.0 into +0.0: factor -1 on constant 0.0 gives -0.0, and 0.0 + -0.0 is
    // +0.0. The variable list is kept, and only the coefficient list is replaced.
    e->constant = 0.0 + factor * e->constant;
    detail::replace_fields<1>({&e->coeffs}, {list});
}

py::object scaled_linexpr(PyTypeObject *type, PyObject *src, double factor, FloatCache &floats) {
    const TnxLinExprObject *s = linexpr_cell(src, type);
    if (!scaled_in_place(src, type)) {
        // Subtypes and deferring cells are copied first, then scaled through _mul on the copy.
        py::object copy = copy_linexpr(type, src);
        scale_linexpr(type, copy.ptr(), factor, floats);
        return copy;
    }
    const std::vector<double> coeffs = scaled_coeffs(s, factor);
    GcPause pause;
    // The conversions above may have run code, so the cell is checked again and its count compared
    // under the pause before its variables are sliced.
    s = linexpr_cell(src, type);
    const Index n = static_cast<Index>(coeffs.size());
    if (linexpr_term_count(s) != n)
        throw py::value_error("LinExpr terms changed while they were read");
    py::object vars = list_copy(s->vars, n);
    const double constant = 0.0 + factor * s->constant;
    py::object coeff_list = detail::coeff_list(n, coeffs_from(coeffs), floats);
    return linexpr_with_lists(type, constant, std::move(coeff_list), std::move(vars));
}

py::object copy_quadexpr(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *src) {
    const TnxQuadExprObject *s = quadexpr_cell(src, type);
    // Both the QuadExpr and its linear part must be plain for a field-by-field copy.
    if (!is_plain(s->cont_ref) || !is_plain(quad_linear_part(s, linexpr_type)->cont_ref))
        return copy_by_method(src, type);
    GcPause pause;
    py::object cell = new_quadexpr(type);
    auto *q = reinterpret_cast<TnxQuadExprObject *>(cell.ptr());
    // Calling the type to make the new cell may run code, so the source is checked again before
    // its terms are read.
    s = quadexpr_cell(src, type);
    assign_terms(quad_linear_part(q, linexpr_type), quad_linear_part(s, linexpr_type));
    assign_quadratic_terms(q, s);
    return cell;
}

}  // namespace tnx
