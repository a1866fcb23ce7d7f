// Views over NumPy arrays (and any other buffer exporter) through the buffer
// protocol, without NumPy's C API: object arrays (format "O") and int32,
// int64 and float64 arrays, contiguous or strided, of any dimension.
//
// A view holds the buffer export, so the array can neither be resized nor
// released while it exists. Items are addressed by their position in C order.
//
// Use:
//   tnx::ObjectArrayView cells(arr);             // read-only; (arr, true) to store
//   for (PyObject *cell : cells) ...             // any layout, C order
//   std::span<PyObject *> flat = cells.span();   // C-contiguous arrays only
//   tnx::TypedArrayView<double> v(values);  v.span() / v.for_each(...)
//   tnx::may_share_memory(a, b)                  // view of one another?
//   tnx::wrap_0d(cell)                           // a 0-d object array holding cell
#ifndef TNX_ARRAY_VIEWS_H
#define TNX_ARRAY_VIEWS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "kernels/strided_walk.h"

namespace tnx {

enum class ItemKind { Object, Int32, Int64, Float64 };

// Whether a buffer format string and item size describe items of `kind` in
// native byte order.
bool format_matches(std::string_view format, Index itemsize, ItemKind kind);

// Whether `obj` exports a buffer of objects (writable ones, with
// `writable`): the one test that lets a view read its items as objects.
// False, with no error set, for anything else, an object that exports no
// buffer at all included.
bool exports_objects(PyObject *obj, bool writable);

// The buffer export of an object, with shape and strides always present.
class ArrayBuffer {
public:
    // Throws error_already_set (TypeError, BufferError) when `obj` exports no
    // such buffer.
    ArrayBuffer(PyObject *obj, bool writable);
    ~ArrayBuffer();
    ArrayBuffer(const ArrayBuffer &) = delete;
    ArrayBuffer &operator=(const ArrayBuffer &) = delete;

    int ndim() const { return static_cast<int>(shape_.size()); }
    std::span<const Index> shape() const { return shape_; }
    std::span<const Index> strides() const { return strides_; }
    Index size() const { return size_; }
    Index itemsize() const { return view_.itemsize; }
    std::string_view format() const { return view_.format ? view_.format : "B"; }
    char *data() const { return static_cast<char *>(view_.buf); }
    // True when the view was made for writing (the buffer then allows it).
    bool writable() const { return writable_; }
    // ValueError unless the view was made for writing.
    void require_writable() const;
    bool c_contiguous() const;

    // Address of the item at C-order position `flat`; IndexError outside.
    char *item_ptr(Index flat) const;

protected:
    // The data pointer of a C-contiguous layout whose items are aligned to
    // `alignment`; ValueError otherwise.
    char *contiguous_data(size_t alignment) const;

    Py_buffer view_;
    std::vector<Index> shape_;
    std::vector<Index> strides_;
    Index size_ = 0;
    bool writable_ = false;
};

// An object array. Cells read as borrowed references (a NULL cell reads as
// None). A caller that runs Python code between reading a cell and using it
// must hold its own reference, since that code may overwrite the cell.
class ObjectArrayView : public ArrayBuffer {
public:
    // TypeError when `array` is not an array of objects.
    explicit ObjectArrayView(PyObject *array, bool writable = false);

    PyObject *operator[](Index flat) const { return cell(item_ptr(flat)); }

    // Stores a new reference to `value` in the cell, releasing the old one.
    void set(Index flat, PyObject *value) { store(item_ptr(flat), value); }

    // The cells as one span, in C order; ValueError unless the layout is
    // C-contiguous. Cells are borrowed and may be NULL (read as None; see
    // cell()). Only a view made for writing may be written through it, and
    // a writer keeps the reference counts itself.
    std::span<PyObject *> span() const {
        return {reinterpret_cast<PyObject **>(contiguous_data(alignof(PyObject *))),
                static_cast<size_t>(size())};
    }

    // Fills every cell, in C order, with make(flat) (a pybind11::object).
    template <typename F>
    void fill(F &&make) {
        Index flat = 0;
        walk_c_order<1>(shape(), {data()}, {strides()}, [&](const std::array<char *, 1> &p) {
            pybind11::object value = make(flat++);
            store(p[0], value.ptr());
        });
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = PyObject *;
        using difference_type = Index;
        using pointer = void;
        using reference = PyObject *;

        iterator(const ObjectArrayView &v, Index pos)
            : cursor_(v.data(), v.shape(), v.strides()), pos_(pos) {}
        PyObject *operator*() const { return cell(cursor_.get()); }
        iterator &operator++() {
            cursor_.advance();
            ++pos_;
            return *this;
        }
        bool operator==(const iterator &o) const { return pos_ == o.pos_; }
        // C-order position of the current cell.
        Index position() const { return pos_; }

    private:
        StridedCursor cursor_;
        Index pos_;
    };
    iterator begin() const { return iterator(*this, 0); }
    iterator end() const { return iterator(*this, size()); }

    static PyObject *cell(const char *p) { return cell(*reinterpret_cast<PyObject *const *>(p)); }
    static PyObject *cell(PyObject *o) { return o ? o : Py_None; }

    // Stores a new reference to `value` in a cell slot (of a span, say) and
    // releases the old cell after: it may run arbitrary code as it goes.
    static void replace(PyObject *&slot, PyObject *value) {
        PyObject *old = slot;
        slot = Py_NewRef(value);
        Py_XDECREF(old);
    }

private:
    void store(char *p, PyObject *value);
};

template <typename T>
constexpr ItemKind item_kind_of();
template <>
constexpr ItemKind item_kind_of<std::int32_t>() { return ItemKind::Int32; }
template <>
constexpr ItemKind item_kind_of<std::int64_t>() { return ItemKind::Int64; }
template <>
constexpr ItemKind item_kind_of<double>() { return ItemKind::Float64; }

// An array of int32, int64 or float64 items.
template <typename T>
class TypedArrayView : public ArrayBuffer {
public:
    // TypeError naming the expected dtype when the items are of another type.
    explicit TypedArrayView(PyObject *array, bool writable = false);

    T operator[](Index flat) const { return load(item_ptr(flat)); }
    void set(Index flat, T value) {
        require_writable();
        std::memcpy(item_ptr(flat), &value, sizeof value);
    }

    // The items as one span; ValueError unless the layout is C-contiguous
    // and aligned. Only a view made for writing may be written through it.
    std::span<T> span() const;

    // Calls visit(value) for each item in C order.
    template <typename F>
    void for_each(F &&visit) const {
        walk_c_order<1>(shape(), {data()}, {strides()},
                        [&](const std::array<char *, 1> &p) { visit(load(p[0])); });
    }

private:
    static T load(const char *p) {
        T v;
        std::memcpy(&v, p, sizeof v);  // strided buffers need not be aligned
        return v;
    }
};

extern template class TypedArrayView<std::int32_t>;
extern template class TypedArrayView<std::int64_t>;
extern template class TypedArrayView<double>;

// Shapes as Python tuples and back. index_list_from_object accepts any
// sequence of ints, shape_from_object only non-negative ones
// (TypeError/ValueError otherwise).
pybind11::tuple shape_tuple(std::span<const Index> shape);
std::vector<Index> index_list_from_object(PyObject *seq);
std::vector<Index> shape_from_object(PyObject *shape);

// The bytes [lo, hi) that the items of a strided layout occupy; lo == hi
// when the layout has no items.
struct MemoryBounds {
    const char *lo = nullptr;
    const char *hi = nullptr;
    bool empty() const { return lo == hi; }
};
MemoryBounds memory_bounds(const char *data, std::span<const Index> shape,
                           std::span<const Index> strides, Index itemsize);

// Whether the byte ranges of two layouts intersect, the bounds test of
// numpy.may_share_memory: a basic-index view and its parent do, a copy made
// by advanced indexing and its source do not. Arrays without items share
// nothing.
bool may_share_memory(const ArrayBuffer &a, const ArrayBuffer &b);
bool may_share_memory(PyObject *a, PyObject *b);

// New NumPy arrays of a shape: numpy.empty(shape, dtype=...). Object arrays
// start filled with None.
pybind11::object new_object_array(std::span<const Index> shape);
pybind11::object new_typed_array(std::span<const Index> shape, ItemKind kind);

// An ndarray as a base-class float64 ndarray (the array itself when it is
// one), converted under NumPy's casting rule `casting` ("safe",
// "same_kind", "unsafe"); NumPy's TypeError for a dtype the rule refuses.
pybind11::object float64_array(pybind11::handle array, const char *casting);

// The data of a dense operand, numpy.asarray(a), for a caller that lays out
// its work by the operand's shape and computes with what it laid out: the
// one conversion of a dense operand or value, so every later step reads
// the result, never `a` (a subclass's operators are its own: np.matrix
// multiplies as matrices). Refuses with ValueError
// - "malformed dense array of shape <shape>: its data has shape <shape>"
//   when `a` reports a shape (an ndarray subclass's property, say) other
//   than its data's;
// - "masked array has a masked entry at position <position>: fill it first
//   with .filled(value)" for a masked array (numpy.ma) with a masked entry,
//   whose data would reveal what the mask hides; one without is its data.
// Take the dimensions from the result, whose shape is its data's. An exact
// ndarray is its own data and is returned unchecked, before any other test.
pybind11::object dense_data(pybind11::handle a);

// A new 0-d object array holding `obj` itself. The array is made first and
// the object stored after, so NumPy never looks into `obj` as a sequence.
pybind11::object wrap_0d(PyObject *obj);

}  // namespace tnx

#endif  // TNX_ARRAY_VIEWS_H
