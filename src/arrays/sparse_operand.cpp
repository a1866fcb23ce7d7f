#include "sparse_operand.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/class_factory.h"
#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "array_views.h"
#include "numpy_types.h"

namespace py = pybind11;

namespace tnx {
namespace {

// `obj` as a plain ndarray: itself when it is one, else numpy.asarray(obj),
// which clears `exact`.
py::object plain_array(py::handle obj, bool &exact) {
    if (is_exact_ndarray(obj.ptr())) return hold(obj.ptr());
    exact = false;
    return call_method(numpy(), TNX_NAME("asarray"), obj);
}

py::object plain_attr(py::handle a, PyObject *name, bool &exact) {
    return plain_array(get_attr(a, name), exact);
}

bool is_exact_shape(py::handle shape) {
    if (!PyTuple_CheckExact(shape.ptr())) return false;
    for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(shape.ptr()); ++d)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(shape.ptr(), d))) return false;
    return true;
}

// The shape of a sparse operand: SciPy's own classes keep it in `_shape`,
// which their `shape` reads; a subclass's is the shape it reports, held
// against the one it stores (reported_shape).
std::vector<Index> read_shape(py::handle a, SparseLayout layout, bool &exact) {
    if (exact) {
        if (py::object stored = optional_attr(a, TNX_NAME("_shape"))) {
            exact = is_exact_shape(stored);
            return shape_from_object(stored.ptr());
        }
    }
    exact = false;
    return reported_shape(a, layout);
}

// Index arrays of a compressed layout visited as spans of one type: their
// own when both have it, else copies widened to int64.
template <class F>
sparse::Fault visit_index_pair(const IndicesView &first, const IndicesView &second, F &&f) {
    return first.visit([&](auto a) {
        return second.visit([&](auto b) {
            if constexpr (std::is_same_v<decltype(a), decltype(b)>) {
                return f(a, b);
            } else {
                const std::vector<std::int64_t> wa(a.begin(), a.end()), wb(b.begin(), b.end());
                return f(std::span<const std::int64_t>(wa), std::span<const std::int64_t>(wb));
            }
        });
    });
}

// ---- LIL, DOK, DIA: converted in the read --------------------------------------------

// A new LIL matrix of SciPy's own class over one snapshot of each row's two
// lists, its column indices made exact ints, and that matrix's tocsr().
// SciPy's own flattening reads the row lists twice and converts their items
// in between, and an item's __index__ can grow the list it is about to copy.
py::object lil_to_csr(py::handle a, py::handle own_class) {
    bool exact = false;
    const std::vector<Index> shape = read_shape(a, SparseLayout::Lil, exact);
    if (shape.size() != 2) raise_malformed(SparseLayout::Lil, shape, "not two-dimensional");
    py::object rows = plain_attr(a, TNX_NAME("rows"), exact);
    py::object values = plain_attr(a, TNX_NAME("data"), exact);
    py::object dtype = get_attr(a, TNX_NAME("dtype"));
    py::object own_rows = new_object_array(std::span<const Index>(shape).first(1));
    py::object own_values = new_object_array(std::span<const Index>(shape).first(1));
    {
        const ObjectArrayView row_lists(rows.ptr()), value_lists(values.ptr());
        if (row_lists.ndim() != 1 || row_lists.size() != shape[0] || value_lists.ndim() != 1 ||
            value_lists.size() != shape[0])
            raise_malformed(SparseLayout::Lil, shape, "not one list of entries per row");
        ObjectArrayView out_rows(own_rows.ptr(), true), out_values(own_values.ptr(), true);
        // Copies first: converting an item runs Python code, which may change
        // the operand's lists but not these.
        for (Index i = 0; i < shape[0]; ++i) {
            py::object row = hold(row_lists[i]), row_values = hold(value_lists[i]);
            out_rows.set(i, own(PySequence_List(row.ptr())).ptr());
            out_values.set(i, own(PySequence_List(row_values.ptr())).ptr());
        }
    }
    const ObjectArrayView own_row_lists(own_rows.ptr()), own_value_lists(own_values.ptr());
    for (Index i = 0; i < shape[0]; ++i) {
        py::object row = hold(own_row_lists[i]);
        const Py_ssize_t n = PyList_GET_SIZE(row.ptr());
        if (n != PyList_GET_SIZE(own_value_lists[i]))
            raise_malformed(SparseLayout::Lil, shape,
                      "row " + std::to_string(i) + " has " + std::to_string(n) + " indices and " +
                          std::to_string(PyList_GET_SIZE(own_value_lists[i])) + " values");
        for (Py_ssize_t k = 0; k < n; ++k) {
            py::object item = hold(PyList_GET_ITEM(row.ptr(), k));
            PyList_SetItem(row.ptr(), k, own(PyNumber_Index(item.ptr())).release().ptr());
        }
    }
    py::object lil = own_class(shape_tuple(shape), py::arg("dtype") = dtype);
    set_attr(lil, TNX_NAME("rows"), own_rows);
    set_attr(lil, TNX_NAME("data"), own_values);
    return call_method(lil, TNX_NAME("tocsr"));
}

// The tocsr() of a new DIA matrix of SciPy's own class over the arrays that
// were read, which must hold one row of values per offset: SciPy's compiled
// conversion takes the number of diagonals from the values and reads as many
// offsets.
py::object dia_to_csr(py::handle a, py::handle own_class) {
    bool exact = false;
    const std::vector<Index> shape = read_shape(a, SparseLayout::Dia, exact);
    py::object data = plain_attr(a, TNX_NAME("data"), exact);
    py::object offsets = plain_attr(a, TNX_NAME("offsets"), exact);
    const std::vector<Index> data_shape =
        shape_from_object(get_attr(data, TNX_NAME("shape")).ptr());
    const std::vector<Index> offsets_shape =
        shape_from_object(get_attr(offsets, TNX_NAME("shape")).ptr());
    if (data_shape.size() != 2 || offsets_shape.size() != 1 || data_shape[0] != offsets_shape[0])
        raise_malformed(SparseLayout::Dia, shape,
                  "values of shape " + shape_text(data_shape) + " for offsets of shape " +
                      shape_text(offsets_shape));
    py::object dia =
        own_class(py::make_tuple(data, offsets), py::arg("shape") = shape_tuple(shape));
    return call_method(dia, TNX_NAME("tocsr"));
}

}  // namespace

SparseOperand::SparseOperand(py::handle a) {
    const SparseClass found = sparse_class(a);
    switch (found.layout) {
    case SparseLayout::Lil: read_converted(lil_to_csr(a, found.own)); return;
    // SciPy's tocoo() makes new arrays of the entries, which the COO
    // constructor checks against the shape.
    case SparseLayout::Dok: read_converted(call_method(a, TNX_NAME("tocoo"))); return;
    case SparseLayout::Dia: read_converted(dia_to_csr(a, found.own)); return;
    case SparseLayout::Other:
        raise(PyExc_TypeError, "expected a SciPy sparse matrix or array, got %.200s",
              Py_TYPE(a.ptr())->tp_name);
    default: read(a, found);
    }
}

void SparseOperand::read_converted(py::handle a) {
    const SparseClass found = sparse_class(a);
    if (!found.holds_arrays())
        raise(PyExc_TypeError,
              "a conversion must give a sparse matrix of CSR, CSC, COO or BSR layout, got %.200s",
              Py_TYPE(a.ptr())->tp_name);
    read(a, found);
}

void SparseOperand::read(py::handle a, const SparseClass &found) {
    layout_ = found.layout;
    class_ = found.own;
    PyTypeObject *own_type = reinterpret_cast<PyTypeObject *>(class_.ptr());
    bool exact = Py_TYPE(a.ptr()) == own_type;
    shape_ = read_shape(a, layout_, exact);
    data_ = plain_attr(a, TNX_NAME("data"), exact);
    py::object arrays;
    if (layout_ == SparseLayout::Coo) {
        // Newer SciPy keeps one coordinate array per dimension in `coords`
        // (its `row` and `col` read them); older keeps `row` and `col`.
        if (type_lookup(own_type, TNX_NAME("row"))) {
            py::object coords = get_attr(a, TNX_NAME("coords"));
            if (!PyTuple_CheckExact(coords.ptr())) exact = false;
            py::object items = own(PySequence_Tuple(coords.ptr()));
            coords_ = py::tuple(PyTuple_GET_SIZE(items.ptr()));
            for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(items.ptr()); ++d)
                coords_[static_cast<size_t>(d)] =
                    plain_array(PyTuple_GET_ITEM(items.ptr(), d), exact);
        } else {
            py::object row = plain_attr(a, TNX_NAME("row"), exact);
            coords_ = py::make_tuple(row, plain_attr(a, TNX_NAME("col"), exact));
        }
        arrays = py::make_tuple(data_, coords_);
    } else {
        indptr_ = plain_attr(a, TNX_NAME("indptr"), exact);
        indices_ = plain_attr(a, TNX_NAME("indices"), exact);
        arrays = py::make_tuple(data_, indices_, indptr_);
    }
    if (exact) {
        matrix_ = hold(a.ptr());
        return;
    }
    // SciPy's constructor must not meet a structure it would walk unchecked.
    check();
    matrix_ = class_(arrays, py::arg("shape") = shape_tuple(shape_), py::arg("copy") = false);
}

py::handle SparseOperand::checked() const {
    if (!checked_) check();
    return matrix_;
}

void SparseOperand::check() const {
    const std::vector<Index> values = shape_from_object(get_attr(data_, TNX_NAME("shape")).ptr());
    if (layout_ == SparseLayout::Coo) check_coo(values);
    else check_compressed(values);
    checked_ = true;
}

void SparseOperand::check_coo(std::span<const Index> values) const {
    const Index ndim = static_cast<Index>(PyTuple_GET_SIZE(coords_.ptr()));
    if (ndim != static_cast<Index>(shape_.size()) || values.size() != 1)
        raise_malformed(layout_, shape_, "coordinates do not match the shape");
    for (Index d = 0; d < ndim; ++d) {
        const IndicesView view(coords_[static_cast<size_t>(d)], "coordinates");
        const Index bound = shape_[static_cast<size_t>(d)];
        view.visit([&](auto c) {
            if (static_cast<Index>(c.size()) != values[0])
                raise_malformed(layout_, shape_, "coordinates and values differ in length");
            if (sparse::first_outside(c, bound) >= 0)
                raise_malformed(layout_, shape_, "index out of range");
        });
    }
}

void SparseOperand::check_compressed(std::span<const Index> values) const {
    // Lines of CSR rows, CSC columns or BSR block rows; a one-dimensional
    // array is one line.
    Index lines = 1, width = 0;
    if (shape_.size() == 1) width = shape_[0];
    else if (shape_.size() == 2) std::tie(lines, width) = std::pair(shape_[0], shape_[1]);
    else raise_malformed(layout_, shape_, "neither one nor two dimensions");
    if (layout_ == SparseLayout::Csc) std::swap(lines, width);
    const Index nvalues = values.empty() ? 0 : values[0];
    if (layout_ == SparseLayout::Bsr) {
        if (values.size() != 3 || values[1] == 0 || values[2] == 0 || lines % values[1] ||
            width % values[2])
            raise_malformed(layout_, shape_, "blocks do not tile the matrix");
        lines /= values[1];
        width /= values[2];
    } else if (values.size() != 1) {
        raise_malformed(layout_, shape_, "value array of the wrong dimension");
    }
    const IndicesView indptr(indptr_, "indptr"), indices(indices_, "indices");
    const sparse::AxisWords words =
        layout_ == SparseLayout::Csc ? sparse::kCscWords : sparse::kCsrWords;
    const sparse::Fault fault = visit_index_pair(indptr, indices, [&](auto ptr, auto idx) {
        return sparse::check_compressed(lines, width, ptr, idx, nvalues, words);
    });
    if (fault) raise_malformed(layout_, shape_, fault.message);
}

py::object SparseOperand::transposed() const {
    if (ndim() == 1) return hold(matrix_.ptr());
    if (layout_ == SparseLayout::Bsr)
        return SparseOperand(call_method(checked(), TNX_NAME("tocsr"))).transposed();
    if (ndim() != 2)
        raise_malformed(layout_, shape_, "a transpose needs one or two dimensions");
    checked();
    const Index swapped[] = {shape_[1], shape_[0]};
    if (layout_ == SparseLayout::Coo) {
        py::object coords = py::make_tuple(coords_[1], coords_[0]);
        return class_(py::make_tuple(data_, coords), py::arg("shape") = shape_tuple(swapped),
                      py::arg("copy") = false);
    }
    // csr_matrix <-> csc_matrix, csr_array <-> csc_array
    std::string name = py::cast<std::string>(get_attr(class_, TNX_NAME("__name__")));
    name.replace(0, 3, layout_ == SparseLayout::Csr ? "csc" : "csr");
    py::object other = scipy_sparse().attr(name.c_str());
    return other(py::make_tuple(data_, indices_, indptr_), py::arg("shape") = shape_tuple(swapped),
                 py::arg("copy") = false);
}

py::object dense_of_sparse(py::handle a) {
    const SparseOperand operand(a);
    return call_method(operand.checked(), TNX_NAME("toarray"));
}

}  // namespace tnx
