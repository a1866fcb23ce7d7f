/*
 * Checks SciPy sparse matrices and NumPy arrays and gives kernels their contents as typed spans.
 * `HeldArray` holds one array's buffer and gives a span of int32, int64 or float64 items: straight
 * over the buffer when it is C-contiguous, aligned and of that type, else over a private copy that
 * can widen int32 to int64. `SparseArrays` checks a matrix's SciPy class, its shape, its two index
 * arrays and its values. Both index spans get one width, int64 if either array is int64. The
 * compressed and COO views then check the structure through `sparse::` and limit the spans to the
 * stored entries. SciPy's format classes are looked up on first use and kept, for `sparse_class`
 * to match against a type's MRO.
 */
#include "sparse_views.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

// `obj` itself once it is a sparse matrix or array of `layout`.
py::object require_layout(py::handle obj, SparseLayout layout) {
    // TypeError names the object's type, since its layout is not the one asked for.
    if (sparse_layout(obj) != layout)
        raise(PyExc_TypeError, "expected a sparse matrix in %s format, got %.200s",
              layout_label(layout), Py_TYPE(obj.ptr())->tp_name);
    return hold(obj.ptr());
}

// Two non-negative ints; TypeError/ValueError for anything else (a string,
// an int beyond Index, a negative or missing dimension).
std::pair<Index, Index> matrix_shape(py::handle matrix, SparseLayout layout) {
    // Shape entries were already checked by `reported_shape`; only the count of dimensions is
    // checked here.
    const std::vector<Index> shape = reported_shape(matrix, layout);
    if (shape.size() != 2)
        raise(PyExc_ValueError, "expected a two-dimensional %s matrix, got shape %s",
              layout_label(layout), shape_text(shape).c_str());
    return {shape[0], shape[1]};
}

// The dtype as NumPy names it, for messages.
std::string dtype_text(py::handle array) {
    // Only used in messages, so a missing `dtype` falls back to the type name and its error is
    // cleared.
    PyObject *dtype = PyObject_GetAttrString(array.ptr(), "dtype");
    if (!dtype) {
        PyErr_Clear();
        return Py_TYPE(array.ptr())->tp_name;
    }
    py::object text = own(PyObject_Str(dtype));
    Py_DECREF(dtype);
    return py::cast<std::string>(text);
}

ItemKind kind_of(const ArrayBuffer &buffer) {
    // Anything not int32, int64 or float64 is `Object`; callers that read spans refuse it.
    for (ItemKind kind : {ItemKind::Int32, ItemKind::Int64, ItemKind::Float64})
        if (format_matches(buffer.format(), buffer.itemsize(), kind)) return kind;
    return ItemKind::Object;
}

template <class T>
T load(const char *p) {
    // `memcpy` reads items that need not be aligned in a strided buffer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

namespace detail {

HeldArray::HeldArray(py::handle array, const char *what, bool writable)
    : writable_(writable), what_(what) {
    // Only buffer-protocol objects are accepted; a list or scalar raises TypeError.
    if (!PyObject_CheckBuffer(array.ptr()))
        raise(PyExc_TypeError, "%s must be a NumPy array, got %.200s", what,
              Py_TYPE(array.ptr())->tp_name);
    buffer_ = std::make_unique<ArrayBuffer>(array.ptr(), writable);
    if (writable) buffer_->require_writable();
    kind_ = kind_of(*buffer_);
}

template <class T>
std::span<T> HeldArray::span() {
    constexpr ItemKind want = item_kind_of<T>();
    // Asking an int32 array for int64 items widens them in a copy; no other type change is
    // allowed.
    const bool widen = want == ItemKind::Int64 && kind_ == ItemKind::Int32;
    if (kind_ != want && !widen)
        raise(PyExc_TypeError, "%s has items of the wrong type", what_.c_str());
    const bool aligned = reinterpret_cast<std::uintptr_t>(buffer_->data()) % alignof(T) == 0;
    // The span points at the caller's buffer only when no conversion, gather or realignment is
    // needed.
    if (kind_ == want && buffer_->c_contiguous() && aligned)
        return {reinterpret_cast<T *>(buffer_->data()), static_cast<size_t>(buffer_->size())};
    // A writable span must point at the caller's buffer.
    if (writable_)  // a copy would take the changes
        raise(PyExc_ValueError,
              "%s is not a contiguous array of its own; it cannot be changed in place",
              what_.c_str());
    std::vector<T> *copy;
    // Each item type has its own vector in the object, so the span stays valid while the
    // `HeldArray` lives; a second call for the same type refills that vector.
    if constexpr (std::same_as<T, std::int32_t>) copy = &int32_copy_;
    else if constexpr (std::same_as<T, std::int64_t>) copy = &int64_copy_;
    else copy = &float64_copy_;
    copy->resize(static_cast<size_t>(buffer_->size()));
    T *out = copy->data();
    // The copy is gathered in C order through the buffer's strides, so any layout gives items in
    // logical order.
    walk_c_order<1>(buffer_->shape(), {buffer_->data()}, {buffer_->strides()},
                    [&](const std::array<char *, 1> &p) {
                        *out++ = widen ? static_cast<T>(load<std::int32_t>(p[0])) : load<T>(p[0]);
                    });
    copied_ = true;
    return *copy;
}

// The three item types used by the views are instantiated here.
template std::span<std::int32_t> HeldArray::span<std::int32_t>();
template std::span<std::int64_t> HeldArray::span<std::int64_t>();
template std::span<double> HeldArray::span<double>();

namespace {

// The named attribute of the matrix, as a held array of one dimension.
HeldArray matrix_array(py::handle matrix, SparseLayout layout, const char *name, bool writable) {
    // For example "CSR matrix indices", used in every message about this array.
    const std::string what = std::string(layout_label(layout)) + " matrix " + name;
    py::object array = matrix.attr(name);
    HeldArray held(array, what.c_str(), writable);
    if (held.ndim() != 1)
        raise(PyExc_ValueError, "%s must be one-dimensional", what.c_str());
    // `data` must hold float64 values; the index arrays may be int32 or int64.
    const bool values = std::strcmp(name, "data") == 0;
    const bool ok = values ? held.kind() == ItemKind::Float64
                           : held.kind() == ItemKind::Int32 || held.kind() == ItemKind::Int64;
    if (!ok)
        raise(PyExc_TypeError, "%s must be of dtype %s, got %s", what.c_str(),
              values ? "float64" : "int32 or int64", dtype_text(array).c_str());
    return held;
}

}  // namespace

// Members are made in declaration order: the layout check, then the shape, then the arrays. Only
// `data` is opened writable, and only when `access` asks for it.
SparseArrays::SparseArrays(py::handle matrix, SparseLayout layout, const char *first,
                           const char *second, DataAccess access)
    : matrix_(require_layout(matrix, layout)),
      layout_(layout),
      shape_(matrix_shape(matrix_, layout)),
      first_array_(matrix_array(matrix_, layout, first, false)),
      second_array_(matrix_array(matrix_, layout, second, false)),
      data_array_(matrix_array(matrix_, layout, "data", access == DataAccess::Writable)),
      writable_(access == DataAccess::Writable) {
    // One width for both: int64 pointers with int32 indices read both as int64, the int32 array
    // through a widened copy.
    wide_ = first_array_.kind() == ItemKind::Int64 || second_array_.kind() == ItemKind::Int64;
    if (wide_) {
        first64_ = first_array_.span<std::int64_t>();
        second64_ = second_array_.span<std::int64_t>();
    } else {
        first32_ = first_array_.span<std::int32_t>();
        second32_ = second_array_.span<std::int32_t>();
    }
    data_ = data_array_.span<double>();
    // Copied when any of the three spans is over a private copy rather than the matrix's own
    // array.
    copied_ = first_array_.copied() || second_array_.copied() || data_array_.copied();
}

void SparseArrays::malformed(const sparse::Fault &fault) const {
    const Index shape[] = {nrows(), ncols()};
    raise_malformed(layout_, shape, fault.message);
}

void SparseArrays::require_writable() const {
    if (!writable_) throw py::value_error("the view was not made for changing values");
}

// The span of the unused width is empty, so the `min` keeps it empty.
void SparseArrays::trim(Index nnz) {
    nnz_ = nnz;
    second32_ = second32_.first(std::min<size_t>(second32_.size(), nnz));
    second64_ = second64_.first(std::min<size_t>(second64_.size(), nnz));
    data_ = data_.first(nnz);
}

}  // namespace detail

CompressedView::CompressedView(py::handle matrix, bool rows_major, DataAccess access)
    : SparseView(matrix, rows_major ? SparseLayout::Csr : SparseLayout::Csc, "indptr", "indices",
                 access) {
    // For a CSR view, axis 0 is the rows; for a CSC view, it is the columns.
    size0_ = rows_major ? nrows() : ncols();
    size1_ = rows_major ? ncols() : nrows();
    const sparse::AxisWords words = rows_major ? sparse::kCsrWords : sparse::kCscWords;
    const Index ndata = static_cast<Index>(data_.size());
    // The structure is checked in the width the spans were opened with.
    const sparse::Fault fault =
        wide_ ? sparse::check_compressed<std::int64_t>(size0_, size1_, first64_, second64_,
                                                       ndata, words)
              : sparse::check_compressed<std::int32_t>(size0_, size1_, first32_, second32_,
                                                       ndata, words);
    if (fault) malformed(fault);
    // The last pointer is the stored entry count; index and value entries past it are dropped from
    // the spans.
    trim(wide_ ? first64_.back() : first32_.back());
}

CooView::CooView(py::handle matrix, DataAccess access)
    : SparseView(matrix, SparseLayout::Coo, "row", "col", access) {
    size0_ = nrows();
    size1_ = ncols();
    const Index ndata = static_cast<Index>(data_.size());
    const sparse::Fault fault =
        wide_ ? sparse::check_coo<std::int64_t>(nrows(), ncols(), first64_, second64_, ndata)
              : sparse::check_coo<std::int32_t>(nrows(), ncols(), first32_, second32_, ndata);
    if (fault) malformed(fault);
    // In COO every stored value is an entry, so no trim is needed.
    nnz_ = ndata;
}

ValuesView::ValuesView(py::handle array, const char *what) : array_(array, what, false) {
    // Only float64 arrays are accepted; nothing is cast.
    if (array_.kind() != ItemKind::Float64)
        raise(PyExc_TypeError, "%s must be of dtype float64, got %s", what,
              dtype_text(array).c_str());
    values_ = array_.span<double>();
}

IndicesView::IndicesView(py::handle array, const char *what) : array_(array, what, false) {
    if (array_.kind() != ItemKind::Int32 && array_.kind() != ItemKind::Int64)
        raise(PyExc_TypeError, "%s must be of dtype int32 or int64, got %s", what,
              dtype_text(array).c_str());
    // Only the span of the array's own width is set; the other stays empty.
    if (array_.kind() == ItemKind::Int64)
        wide_ = array_.span<std::int64_t>();
    else
        narrow_ = array_.span<std::int32_t>();
}

// `Other` and any value outside the cases give "sparse".
const char *layout_label(SparseLayout layout) {
    switch (layout) {
    case SparseLayout::Csr: return "CSR";
    case SparseLayout::Csc: return "CSC";
    case SparseLayout::Coo: return "COO";
    case SparseLayout::Bsr: return "BSR";
    case SparseLayout::Dia: return "DIA";
    case SparseLayout::Dok: return "DOK";
    case SparseLayout::Lil: return "LIL";
    case SparseLayout::Other: break;
    }
    return "sparse";
}

void raise_malformed(SparseLayout layout, std::span<const Index> shape, const std::string &why) {
    raise(PyExc_ValueError, "malformed %s matrix of shape %s: %s", layout_label(layout),
          shape_text(shape).c_str(), why.c_str());
}

// The public `shape` is trusted only when it agrees with `_shape`, when the matrix stores one.
std::vector<Index> reported_shape(py::handle matrix, SparseLayout layout) {
    const std::vector<Index> shape =
        shape_from_object(get_attr(matrix, TNX_NAME("shape")).ptr());
    if (py::object stored = optional_attr(matrix, TNX_NAME("_shape"))) {
        const std::vector<Index> walked = shape_from_object(stored.ptr());
        if (walked != shape)
            raise_malformed(layout, shape, "it stores shape " + shape_text(walked));
    }
    return shape;
}

namespace {

// SciPy's format classes, a layout's matrix class beside its array class.
struct ClassEntry {
    const char *name;
    SparseLayout layout;
    bool array_kind;
};
// Each SciPy class appears once; `format_class` needs each layout and kind pair once.
constexpr ClassEntry kClasses[] = {
    {"csr_matrix", SparseLayout::Csr, false}, {"csr_array", SparseLayout::Csr, true},
    {"csc_matrix", SparseLayout::Csc, false}, {"csc_array", SparseLayout::Csc, true},
    {"coo_matrix", SparseLayout::Coo, false}, {"coo_array", SparseLayout::Coo, true},
    {"bsr_matrix", SparseLayout::Bsr, false}, {"bsr_array", SparseLayout::Bsr, true},
    {"dia_matrix", SparseLayout::Dia, false}, {"dia_array", SparseLayout::Dia, true},
    {"dok_matrix", SparseLayout::Dok, false}, {"dok_array", SparseLayout::Dok, true},
    {"lil_matrix", SparseLayout::Lil, false}, {"lil_array", SparseLayout::Lil, true},
};
constexpr size_t kClassCount = std::size(kClasses);

// The classes of kClasses, looked up once and kept, as the module is
// (lazy_modules.h).
const std::array<PyObject *, kClassCount> &format_classes() {
    // Entries are set in order, so a non-null last entry means all are set.
    static std::array<PyObject *, kClassCount> classes{};
    if (!classes[kClassCount - 1]) {
        py::handle module = scipy_sparse();
        std::array<py::object, kClassCount> found;
        for (size_t k = 0; k < kClassCount; ++k)
            found[k] = get_attr(module, interned(kClasses[k].name));
        if (!classes[kClassCount - 1])  // the lookups may let another thread fill them first
            for (size_t k = 0; k < kClassCount; ++k) classes[k] = found[k].release().ptr();
    }
    return classes;
}

}  // namespace

SparseClass sparse_class(py::handle a) {
    const auto &classes = format_classes();
    // The type's own MRO, as method lookups walk it; isinstance() would ask
    // the classes' ABC, which takes registrations. No Python code runs in
    // this walk.
    PyObject *mro = Py_TYPE(a.ptr())->tp_mro;
    // The MRO is walked most-derived first, so the first listed class found there decides the
    // layout.
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i)
        for (size_t k = 0; k < kClassCount; ++k)
            if (PyTuple_GET_ITEM(mro, i) == classes[k])
                return {kClasses[k].layout, hold(classes[k]), kClasses[k].array_kind};
    // The default-made result stands for an object of no SciPy format class.
    return {};
}

py::object format_class(SparseLayout layout, bool array_kind) {
    const auto &classes = format_classes();
    for (size_t k = 0; k < kClassCount; ++k)
        if (kClasses[k].layout == layout && kClasses[k].array_kind == array_kind)
            return hold(classes[k]);
    // Raised for `Other` and any layout that has no entry.
    throw py::value_error("no SciPy class of that layout");
}

}  // namespace tnx
