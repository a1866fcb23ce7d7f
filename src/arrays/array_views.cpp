/*
 * Wraps the Python buffer protocol for NumPy-style arrays. ArrayBuffer acquires a strided view,
 * copies its shape and strides (deriving C-order strides when the exporter gives none) and
 * releases the view in its destructor. ObjectArrayView and TypedArrayView add a check that the
 * struct format matches their item type, and format_matches is where every such check is made. The
 * free functions parse shape sequences, compute the byte range a strided view spans for overlap
 * tests, create arrays through NumPy, and turn array-likes into plain ndarray data, refusing
 * contradicted shapes and masked entries.
 */
#include "array_views.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "numpy_types.h"
#include "operand_fit.h"
#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace py = pybind11;

namespace tnx {

// Accepts one code after at most one byte-order prefix. On a little-endian machine "<q" with
// itemsize 8 matches Int64, while ">q" keeps its prefix, has length 2 and fails. Integer codes are
// judged by itemsize, since 'l' is 4 or 8 bytes depending on the platform.
bool format_matches(std::string_view format, Index itemsize, ItemKind kind) {
    // One byte-order prefix may precede the code; only the native order works.
    if (!format.empty()) {
        char c = format.front();
        const bool little = std::endian::native == std::endian::little;
        if (c == '@' || c == '=' || (c == '<' && little) || ((c == '>' || c == '!') && !little))
            format.remove_prefix(1);
    }
    if (format.size() != 1) return false;
    const char code = format.front();
    switch (kind) {
        case ItemKind::Object:
            return code == 'O' && itemsize == sizeof(PyObject *);
        case ItemKind::Int32:
        case ItemKind::Int64: {
            const Index want = kind == ItemKind::Int32 ? 4 : 8;
            return itemsize == want && (code == 'i' || code == 'l' || code == 'q' || code == 'n');
        }
        case ItemKind::Float64:
            return code == 'd' && itemsize == 8;
    }
    return false;
}

// Failure to export, or to export writably, clears the error and yields false instead of raising.
// A buffer without a format is unsigned bytes, which never match Object.
bool exports_objects(PyObject *obj, bool writable) {
    Py_buffer probe;
    if (PyObject_GetBuffer(obj, &probe, PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0)) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool objects =
        format_matches(probe.format ? probe.format : "B", probe.itemsize, ItemKind::Object);
    PyBuffer_Release(&probe);
    return objects;
}

ArrayBuffer::ArrayBuffer(PyObject *obj, bool writable) {
    // PyBUF_RECORDS includes PyBUF_WRITABLE, so a read-only exporter already fails here when a
    // writable view is requested.
    if (PyObject_GetBuffer(obj, &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0)
        throw py::error_already_set();
    // The destructor does not run when the constructor throws.
    try {
        const int nd = view_.ndim;
        // ndim 0 may come without a shape pointer; any positive ndim needs one. A non-positive
        // itemsize would break every offset computed from it.
        if (nd < 0 || (nd > 0 && !view_.shape) || view_.itemsize <= 0)
            throw py::value_error("array buffer without a usable shape");
        shape_.assign(view_.shape, view_.shape + nd);
        for (Index d : shape_)
            if (d < 0) throw py::value_error("array buffer with a negative dimension");
        // An exporter that gives no strides is C-contiguous, so the strides follow from the shape
        // and the itemsize.
        if (view_.strides)
            strides_.assign(view_.strides, view_.strides + nd);
        else
            strides_ = c_strides(shape_, view_.itemsize);
        size_ = shape_size(shape_);
    } catch (...) {
        // The view was acquired but the object is not complete, so it has to be released here
        // before rethrowing.
        PyBuffer_Release(&view_);
        throw;
    }
    // Writes are allowed only when they were requested and the exporter is not read-only.
    writable_ = writable && !view_.readonly;
}

void ArrayBuffer::require_writable() const {
    if (!writable_) throw py::value_error("assignment destination is read-only");
}

ArrayBuffer::~ArrayBuffer() { PyBuffer_Release(&view_); }

// Walks the axes from last to first and expects each stride to be the product of the itemsize and
// the later dimensions. For shape (2,3) and itemsize 8 the strides must be (24,8). Axes of length
// 1 are exempt because their stride is never stepped.
bool ArrayBuffer::c_contiguous() const {
    Index step = itemsize();
    for (size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != step) return false;
        step *= shape_[i];
    }
    return true;
}

// A span over the data needs both C order and alignment to T; either missing raises instead of
// reading through a misaligned pointer.
char *ArrayBuffer::contiguous_data(size_t alignment) const {
    if (!c_contiguous()) throw py::value_error("expected a C-contiguous array");
    if (reinterpret_cast<std::uintptr_t>(data()) % alignment != 0)
        throw py::value_error("expected an aligned array");
    return data();
}

char *ArrayBuffer::item_ptr(Index flat) const {
    // flat is a C-order index over the logical shape, checked against the element count before it
    // becomes an offset from data().
    if (flat < 0 || flat >= size_) throw py::index_error("array index out of range");
    return data() + strided_offset(shape_, strides_, flat);
}

ObjectArrayView::ObjectArrayView(PyObject *array, bool writable)
    : ArrayBuffer(array, writable) {
    if (!format_matches(format(), itemsize(), ItemKind::Object))
        throw py::type_error("expected an array of dtype object");
}

void ObjectArrayView::store(char *p, PyObject *value) {
    // A read-only view raises before the slot is touched.
    require_writable();
    replace(*reinterpret_cast<PyObject **>(p), value);
}

namespace {

const char *dtype_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Object:
            return "object";
        case ItemKind::Int32:
            return "int32";
        case ItemKind::Int64:
            return "int64";
        case ItemKind::Float64:
            return "float64";
    }
    return "object";
}

}  // namespace

template <typename T>
TypedArrayView<T>::TypedArrayView(PyObject *array, bool writable)
    : ArrayBuffer(array, writable) {
    // The format must match T's item kind, so a float64 array cannot be viewed as int64.
    if (!format_matches(format(), itemsize(), item_kind_of<T>()))
        throw py::type_error(std::string("expected an array of dtype ") +
                             dtype_name(item_kind_of<T>()));
}

template <typename T>
std::span<T> TypedArrayView<T>::span() const {
    return {reinterpret_cast<T *>(contiguous_data(alignof(T))), static_cast<size_t>(size())};
}

// Only these three element types are instantiated, so TypedArrayView is usable only with them.
template class TypedArrayView<std::int32_t>;
template class TypedArrayView<std::int64_t>;
template class TypedArrayView<double>;

py::tuple shape_tuple(std::span<const Index> shape) {
    py::tuple t(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

std::vector<Index> index_list_from_object(PyObject *seq) {
    py::object fast = py::reinterpret_steal<py::object>(
        PySequence_Fast(seq, "expected a sequence of ints"));
    if (!fast) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    std::vector<Index> out;
    out.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        Py_ssize_t d = PyNumber_AsSsize_t(item, PyExc_ValueError);
        // -1 is a valid entry, so only a pending error marks a failure.
        if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(d);
    }
    return out;
}

std::vector<Index> shape_from_object(PyObject *shape) {
    std::vector<Index> out = index_list_from_object(shape);
    for (Index d : out)
        if (d < 0) throw py::value_error("negative dimensions are not allowed");
    return out;
}

MemoryBounds memory_bounds(const char *data, std::span<const Index> shape,
                           std::span<const Index> strides, Index itemsize) {
    // Starting from [0, itemsize), each axis widens hi by a positive reach or lo by a negative
    // one. For shape (3,4), strides (32,-8) and itemsize 8: hi = 8 + 64 = 72 and lo = -24, so the
    // range is [data-24, data+72). A zero-length axis makes the range empty.
    Index lo = 0, hi = itemsize;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return {data, data};
        const Index reach = (shape[i] - 1) * strides[i];
        (reach < 0 ? lo : hi) += reach;
    }
    return {data + lo, data + hi};
}

bool may_share_memory(const ArrayBuffer &a, const ArrayBuffer &b) {
    const MemoryBounds ra = memory_bounds(a.data(), a.shape(), a.strides(), a.itemsize());
    const MemoryBounds rb = memory_bounds(b.data(), b.shape(), b.strides(), b.itemsize());
    if (ra.empty() || rb.empty()) return false;
    // Compared as integers: the two ranges need not lie in one allocation.
    const auto addr = [](const char *p) { return reinterpret_cast<std::uintptr_t>(p); };
    // Half-open ranges overlap only when each starts before the other ends. This is a bound test:
    // interleaved views can share a range without sharing an item.
    return addr(ra.lo) < addr(rb.hi) && addr(rb.lo) < addr(ra.hi);
}

bool may_share_memory(PyObject *a, PyObject *b) {
    ArrayBuffer va(a, false);
    ArrayBuffer vb(b, false);
    return may_share_memory(va, vb);
}

py::object new_typed_array(std::span<const Index> shape, ItemKind kind) {
    // For dtype object NumPy fills the new array with None; other dtypes are left uninitialised.
    return numpy().attr("empty")(shape_tuple(shape), py::arg("dtype") = dtype_name(kind));
}

py::object new_object_array(std::span<const Index> shape) {
    return new_typed_array(shape, ItemKind::Object);
}

py::object float64_array(py::handle array, const char *casting) {
    py::handle np = numpy();
    // copy=False lets astype hand back an array that is already float64 without copying. asarray
    // then turns any ndarray subclass into a base ndarray.
    py::object cast = array.attr("astype")(np.attr("float64"), py::arg("casting") = casting,
                                           py::arg("copy") = false);
    return np.attr("asarray")(cast);
}

namespace {

// The C-order position of the first set item of a boolean array `mask` of
// the data's shape, or nothing when none is set. ValueError for a mask of
// another shape or item type (a masked array that NumPy did not make).
std::optional<std::vector<Index>> first_set(py::handle mask, std::span<const Index> data_shape) {
    const ArrayBuffer view(mask.ptr(), false);
    if (view.format() != "?" || view.itemsize() != 1)
        throw py::value_error("malformed masked array: its mask is not boolean");
    if (!std::ranges::equal(view.shape(), data_shape))
        raise(PyExc_ValueError, "malformed masked array of shape %s: its mask has shape %s",
              shape_text(data_shape).c_str(), shape_text(view.shape()).c_str());
    StridedCursor cursor(view.data(), view.shape(), view.strides());
    // The cursor walks the mask in C order alongside flat. The first set item's flat index is
    // split into axes from the last one: for shape (2,3), flat 4 gives axis 1 = 4 % 3 = 1, then
    // axis 0 = 1 % 2 = 1, so (1,1).
    for (Index flat = 0; flat < view.size(); ++flat, cursor.advance()) {
        if (*cursor.get() == 0) continue;
        std::vector<Index> position(data_shape.size());
        for (size_t axis = position.size(); axis-- > 0;) {
            position[axis] = flat % data_shape[axis];
            flat /= data_shape[axis];
        }
        return position;
    }
    return std::nullopt;
}

}  // namespace

py::object dense_data(py::handle a) {
    // An exact ndarray is handed on as it is, with no shape or mask check.
    if (is_exact_ndarray(a.ptr())) return py::reinterpret_borrow<py::object>(a);
    py::object data = call_method(numpy(), TNX_NAME("asarray"), a);
    if (data.is(a)) return data;
    // actual is the shape of the data that will be used; a shape the object reports is checked
    // against it by require_fit.
    const std::vector<Index> actual = shape_from_object(get_attr(data, TNX_NAME("shape")).ptr());
    if (py::object reported = optional_attr(a, TNX_NAME("shape"))) {
        // A nested list, say, has no shape to contradict.
        const std::vector<Index> claimed = shape_from_object(reported.ptr());
        require_fit("dense array", claimed, actual);
    }
    // asarray drops the mask and reveals what it hides: it is read here, once.
    if (is_masked_array(a.ptr())) {
        // The full mask must be boolean and of the data's shape; the first set entry's position
        // goes into the error message.
        if (const auto masked = first_set(full_mask(a), actual))
            raise(PyExc_ValueError,
                  "masked array has a masked entry at position %s: fill it first with "
                  ".filled(value)",
                  shape_text(*masked).c_str());
    }
    return data;
}

py::object wrap_0d(PyObject *obj) {
    // A 0-d array holds a single item at flat index 0, which is set to obj.
    py::object arr = new_object_array({});
    ObjectArrayView(arr.ptr(), true).set(0, obj);
    return arr;
}

}  // namespace tnx
