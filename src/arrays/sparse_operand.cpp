#include "sparse_operand.h"

#include <algorithm>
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
#include "sparse_build.h"

namespace py = pybind11;

namespace tnx {
namespace {

// `obj` as a plain ndarray: itself when it is one, else numpy.asarray(obj).
py::object plain_array(py::handle obj) {
    if (is_exact_ndarray(obj.ptr())) return hold(obj.ptr());
    return call_method(numpy(), TNX_NAME("asarray"), obj);
}

py::object plain_attr(py::handle a, PyObject *name) { return plain_array(get_attr(a, name)); }

// A C-contiguous copy of a plain ndarray that no one else holds. An exact
// ndarray's copy() is NumPy's own and runs no Python code of the user's.
py::object private_copy(py::handle array) { return call_method(array, TNX_NAME("copy")); }

// The shape of a sparse operand: SciPy's own classes keep it in `_shape`,
// which their `shape` reads; a subclass's is the shape it reports, held
// against the one it stores (reported_shape).
std::vector<Index> read_shape(py::handle a, SparseLayout layout, bool exact) {
    if (exact)
        if (py::object stored = optional_attr(a, TNX_NAME("_shape")))
            return shape_from_object(stored.ptr());
    return reported_shape(a, layout);
}

// Index arrays of a compressed layout visited as spans of one type: their
// own when both have it, else copies widened to int64.
template <class F>
sparse::Fault visit_index_pair(const IndicesView &first, const IndicesView &second, F &&f) {
    return first.visit([&](auto a) {
        return second.visit([&](auto b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, decltype(b)>) {
                return f(a, b);
            } else {
                const std::vector<std::int64_t> wa(a.begin(), a.end()), wb(b.begin(), b.end());
                return f(std::span<const std::int64_t>(wa), std::span<const std::int64_t>(wb));
            }
        });
    });
}

bool same_dtype(py::handle a, py::handle b) {
    return compare(get_attr(a, TNX_NAME("dtype")), get_attr(b, TNX_NAME("dtype")), Py_EQ);
}

// ---- DIA: converted in the read ----------------------------------------------------

// The tocsr() of a new DIA matrix of SciPy's own class over private copies
// of the arrays that were read, which must hold one row of values per
// offset: SciPy's compiled conversion takes the number of diagonals from the
// values and reads as many offsets.
py::object dia_to_csr(py::handle a, py::handle own_class) {
    const std::vector<Index> shape = read_shape(a, SparseLayout::Dia, false);
    py::object data = private_copy(plain_attr(a, TNX_NAME("data")));
    py::object offsets = private_copy(plain_attr(a, TNX_NAME("offsets")));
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
    case SparseLayout::Lil: read_lil(a, found); return;
    case SparseLayout::Dok: read_dok(a, found); return;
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
    array_kind_ = found.array_kind;
    class_ = found.own;
    PyTypeObject *own_type = reinterpret_cast<PyTypeObject *>(class_.ptr());
    shape_ = read_shape(a, layout_, Py_TYPE(a.ptr()) == own_type);
    arrays_.data = plain_attr(a, TNX_NAME("data"));
    if (layout_ == SparseLayout::Coo) {
        // Newer SciPy keeps one coordinate array per dimension in `coords`
        // (its `row` and `col` read them); older keeps `row` and `col`.
        if (type_lookup(own_type, TNX_NAME("row"))) {
            py::object items = own(PySequence_Tuple(get_attr(a, TNX_NAME("coords")).ptr()));
            arrays_.coords = py::tuple(PyTuple_GET_SIZE(items.ptr()));
            for (Py_ssize_t d = 0; d < PyTuple_GET_SIZE(items.ptr()); ++d)
                arrays_.coords[static_cast<size_t>(d)] =
                    plain_array(PyTuple_GET_ITEM(items.ptr(), d));
        } else {
            py::object row = plain_attr(a, TNX_NAME("row"));
            arrays_.coords = py::make_tuple(row, plain_attr(a, TNX_NAME("col")));
        }
    } else {
        arrays_.indptr = plain_attr(a, TNX_NAME("indptr"));
        arrays_.indices = plain_attr(a, TNX_NAME("indices"));
    }
}

namespace {

// Entries taken from a snapshot of Python objects (the rows of a LIL
// operand, the items of a DOK one): each index converted and checked at
// once, the values gathered in one tuple, whose length no Python code can
// change while NumPy converts them.
class EntrySnapshot {
public:
    EntrySnapshot(SparseLayout layout, std::span<const Index> shape, Index count)
        : layout_(layout), shape_(shape), values_(own(PyTuple_New(count))) {}

    // `item` as an index in [0, bound) along `axis` ("column", ...) of entry
    // `entry`, else ValueError "malformed ...".
    Index index(PyObject *item, Index bound, const char *axis, Index entry) const {
        py::object index = own(PyNumber_Index(item));
        const Py_ssize_t v = PyLong_AsSsize_t(index.ptr());
        if (v == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (v < 0 || v >= bound)
            raise_malformed(layout_, shape_,
                            std::string(axis) + " index " + py::cast<std::string>(py::str(index)) +
                                " of entry " + std::to_string(entry) + " is outside [0, " +
                                std::to_string(bound) + ")");
        return v;
    }
    void set_value(Index entry, PyObject *value) {
        Py_INCREF(value);
        PyTuple_SET_ITEM(values_.ptr(), entry, value);
    }
    // The values as one array of `dtype`, one number per entry.
    py::object values(py::handle dtype) const {
        py::object data = numpy().attr("array")(values_, py::arg("dtype") = dtype);
        const std::vector<Index> shape = shape_from_object(get_attr(data, TNX_NAME("shape")).ptr());
        if (shape.size() != 1 || shape[0] != PyTuple_GET_SIZE(values_.ptr()))
            raise_malformed(layout_, shape_, "values that are not one number each");
        return data;
    }

private:
    SparseLayout layout_;
    std::span<const Index> shape_;
    py::object values_;
};

// A new index array of `values`, int32 or int64 as `kind` says.
py::object index_array(std::span<const std::int64_t> values, ItemKind kind) {
    const Index size[] = {static_cast<Index>(values.size())};
    py::object array = new_typed_array(size, kind);
    if (kind == ItemKind::Int64)
        std::ranges::copy(values, TypedArrayView<std::int64_t>(array.ptr(), true).span().begin());
    else
        std::ranges::transform(values, TypedArrayView<std::int32_t>(array.ptr(), true).span().begin(),
                               [](std::int64_t v) { return static_cast<std::int32_t>(v); });
    return array;
}

ItemKind index_kind(Index nnz, std::span<const Index> shape) {
    Index largest = 0;
    for (Index n : shape) largest = std::max(largest, n);
    return sparse::index_width_for(nnz, largest, largest) == sparse::IndexWidth::Int64
               ? ItemKind::Int64
               : ItemKind::Int32;
}

}  // namespace

// A LIL operand's rows are lists that any Python code can change, and
// converting an item (its __index__, its __float__) runs Python code. So the
// rows are first taken as tuples, all of them, and the CSR arrays are built
// from those alone.
void SparseOperand::read_lil(py::handle a, const SparseClass &found) {
    shape_ = read_shape(a, SparseLayout::Lil, false);
    if (shape_.size() != 2) raise_malformed(SparseLayout::Lil, shape_, "not two-dimensional");
    const Index nrows = shape_[0], ncols = shape_[1];
    py::object rows = plain_attr(a, TNX_NAME("rows"));
    py::object values = plain_attr(a, TNX_NAME("data"));
    py::object dtype = get_attr(a, TNX_NAME("dtype"));
    std::vector<py::object> row_items(static_cast<size_t>(nrows));
    std::vector<py::object> row_values(static_cast<size_t>(nrows));
    {
        const ObjectArrayView row_lists(rows.ptr()), value_lists(values.ptr());
        if (row_lists.ndim() != 1 || row_lists.size() != nrows || value_lists.ndim() != 1 ||
            value_lists.size() != nrows)
            raise_malformed(SparseLayout::Lil, shape_, "not one list of entries per row");
        for (Index i = 0; i < nrows; ++i) {
            py::object row = hold(row_lists[i]), row_data = hold(value_lists[i]);
            row_items[static_cast<size_t>(i)] = own(PySequence_Tuple(row.ptr()));
            row_values[static_cast<size_t>(i)] = own(PySequence_Tuple(row_data.ptr()));
        }
    }
    std::vector<std::int64_t> indptr(static_cast<size_t>(nrows) + 1);
    for (Index i = 0; i < nrows; ++i) {
        const Py_ssize_t n = PyTuple_GET_SIZE(row_items[static_cast<size_t>(i)].ptr());
        const Py_ssize_t m = PyTuple_GET_SIZE(row_values[static_cast<size_t>(i)].ptr());
        if (n != m)
            raise_malformed(SparseLayout::Lil, shape_,
                            "row " + std::to_string(i) + " has " + std::to_string(n) +
                                " indices and " + std::to_string(m) + " values");
        indptr[static_cast<size_t>(i) + 1] = indptr[static_cast<size_t>(i)] + n;
    }
    const Index nnz = indptr.back();  // no overflow: each tuple is in memory
    std::vector<std::int64_t> columns(static_cast<size_t>(nnz));
    EntrySnapshot entries(SparseLayout::Lil, shape_, nnz);
    for (Index i = 0, k = 0; i < nrows; ++i) {
        PyObject *items = row_items[static_cast<size_t>(i)].ptr();
        PyObject *row_data = row_values[static_cast<size_t>(i)].ptr();
        for (Py_ssize_t e = 0; e < PyTuple_GET_SIZE(items); ++e, ++k) {
            columns[static_cast<size_t>(k)] =
                entries.index(PyTuple_GET_ITEM(items, e), ncols, "column", k);
            entries.set_value(k, PyTuple_GET_ITEM(row_data, e));
        }
    }
    const ItemKind kind = index_kind(nnz, shape_);
    layout_ = SparseLayout::Csr;
    array_kind_ = found.array_kind;
    class_ = format_class(SparseLayout::Csr, array_kind_);
    arrays_.data = entries.values(dtype);
    arrays_.indptr = index_array(indptr, kind);
    arrays_.indices = index_array(columns, kind);
    owned_ = true;
}

// A DOK operand's items, taken once as a tuple, become private COO arrays:
// SciPy's own conversion would refuse an index outside the shape in words
// of its own.
void SparseOperand::read_dok(py::handle a, const SparseClass &found) {
    shape_ = read_shape(a, SparseLayout::Dok, false);
    const Index ndim = static_cast<Index>(shape_.size());
    if (ndim != 1 && ndim != 2) raise_malformed(SparseLayout::Dok, shape_, "neither one nor two dimensions");
    py::object dtype = get_attr(a, TNX_NAME("dtype"));
    py::object items = own(PySequence_Tuple(call_method(a, TNX_NAME("items")).ptr()));
    const Index nnz = PyTuple_GET_SIZE(items.ptr());
    std::vector<std::vector<std::int64_t>> coords(static_cast<size_t>(ndim),
                                                  std::vector<std::int64_t>(static_cast<size_t>(nnz)));
    static const char *const kAxes[] = {"row", "column"};
    EntrySnapshot entries(SparseLayout::Dok, shape_, nnz);
    for (Index k = 0; k < nnz; ++k) {
        PyObject *item = PyTuple_GET_ITEM(items.ptr(), k);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            raise_malformed(SparseLayout::Dok, shape_, "an item that is no (key, value) pair");
        PyObject *key = PyTuple_GET_ITEM(item, 0);
        if (ndim == 1) {
            coords[0][static_cast<size_t>(k)] = entries.index(key, shape_[0], "index", k);
        } else {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2)
                raise_malformed(SparseLayout::Dok, shape_, "a key that is no (row, column) pair");
            for (Index d = 0; d < 2; ++d)
                coords[static_cast<size_t>(d)][static_cast<size_t>(k)] = entries.index(
                    PyTuple_GET_ITEM(key, d), shape_[static_cast<size_t>(d)], kAxes[d], k);
        }
        entries.set_value(k, PyTuple_GET_ITEM(item, 1));
    }
    const ItemKind kind = index_kind(0, shape_);
    layout_ = SparseLayout::Coo;
    array_kind_ = found.array_kind;
    class_ = format_class(SparseLayout::Coo, array_kind_);
    arrays_.data = entries.values(dtype);
    arrays_.coords = py::tuple(ndim);
    for (Index d = 0; d < ndim; ++d)
        arrays_.coords[static_cast<size_t>(d)] = index_array(coords[static_cast<size_t>(d)], kind);
    owned_ = true;
}

namespace {

// What SciPy's constructor leaves in the instance dictionary of an empty
// matrix of `cls`, less the cached findings about its indices (`_has_...`,
// which a matrix of other arrays must compute again); made once per class.
// A matrix made of it and of arrays set in place of the empty ones is what
// the constructor would make of them, but for its scan of the indices.
PyObject *instance_template(py::handle cls) {
    static std::vector<std::pair<PyObject *, PyObject *>> templates;
    for (const auto &[c, dict] : templates)
        if (c == cls.ptr()) return dict;
    py::object empty = cls(py::make_tuple(0, 0));
    py::object dict = own(PyObject_GenericGetDict(empty.ptr(), nullptr));
    py::object kept = own(PyDict_New());
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (PyUnicode_Check(key) &&
            PyUnicode_Tailmatch(key, interned("_has_"), 0, PY_SSIZE_T_MAX, -1) == 1)
            continue;
        check(PyDict_SetItem(kept.ptr(), key, value));
    }
    for (const auto &[c, d] : templates)  // made meanwhile by another thread
        if (c == cls.ptr()) return d;
    templates.emplace_back(hold(cls.ptr()).release().ptr(), kept.release().ptr());
    return templates.back().second;
}

}  // namespace

py::object SparseOperand::make_matrix(const Arrays &arrays) const {
    // Not by SciPy's constructor, which would scan the indices, or refuse a
    // structure in words of its own before the check that names the fault.
    PyObject *base = instance_template(class_);
    py::object m = call(get_attr(class_, TNX_NAME("__new__")), class_);
    py::object dict = own(PyObject_GenericGetDict(m.ptr(), nullptr));
    tnx::check(PyDict_Update(dict.ptr(), base));
    auto put = [&](const char *name, py::handle value) {
        tnx::check(PyDict_SetItem(dict.ptr(), interned(name), value.ptr()));
    };
    put("_shape", shape_tuple(shape_));
    put("data", arrays.data);
    if (layout_ == SparseLayout::Coo) {
        if (PyDict_GetItemWithError(base, interned("coords"))) {
            put("coords", arrays.coords);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            put("row", arrays.coords[0]);
            put("col", arrays.coords[1]);
        }
        put("has_canonical_format", py::bool_(false));
    } else {
        put("indices", arrays.indices);
        put("indptr", arrays.indptr);
    }
    return m;
}

py::handle SparseOperand::matrix() const {
    if (owned_) return checked();
    if (!matrix_) matrix_ = make_matrix(arrays_);
    return matrix_;
}

py::handle SparseOperand::checked() const {
    if (checked_) return checked_;
    if (owned_) {
        checked_ = make_matrix(arrays_);
        return checked_;
    }
    Arrays copies;
    copies.data = private_copy(arrays_.data);
    if (layout_ == SparseLayout::Coo) {
        const Py_ssize_t n = PyTuple_GET_SIZE(arrays_.coords.ptr());
        copies.coords = py::tuple(n);
        for (Py_ssize_t d = 0; d < n; ++d)
            copies.coords[static_cast<size_t>(d)] =
                private_copy(arrays_.coords[static_cast<size_t>(d)]);
    } else {
        copies.indptr = private_copy(arrays_.indptr);
        copies.indices = private_copy(arrays_.indices);
    }
    check(copies);
    // SciPy's compiled loops take the index arrays of one type.
    if (layout_ == SparseLayout::Coo) {
        const Py_ssize_t n = PyTuple_GET_SIZE(copies.coords.ptr());
        for (Py_ssize_t d = 1; d < n; ++d)
            if (!same_dtype(copies.coords[0], copies.coords[static_cast<size_t>(d)])) {
                for (Py_ssize_t e = 0; e < n; ++e)
                    copies.coords[static_cast<size_t>(e)] =
                        call_method(copies.coords[static_cast<size_t>(e)], TNX_NAME("astype"),
                                    numpy().attr("int64"));
                break;
            }
    } else if (!same_dtype(copies.indptr, copies.indices)) {
        copies.indptr = call_method(copies.indptr, TNX_NAME("astype"), numpy().attr("int64"));
        copies.indices = call_method(copies.indices, TNX_NAME("astype"), numpy().attr("int64"));
    }
    checked_ = make_matrix(copies);
    return checked_;
}

void SparseOperand::check(const Arrays &arrays) const {
    const std::vector<Index> values =
        shape_from_object(get_attr(arrays.data, TNX_NAME("shape")).ptr());
    if (layout_ == SparseLayout::Coo) {
        const Index ndim = static_cast<Index>(PyTuple_GET_SIZE(arrays.coords.ptr()));
        if (ndim != static_cast<Index>(shape_.size()) || values.size() != 1)
            raise_malformed(layout_, shape_, "coordinates do not match the shape");
        for (Index d = 0; d < ndim; ++d) {
            const IndicesView view(arrays.coords[static_cast<size_t>(d)], "coordinates");
            const Index bound = shape_[static_cast<size_t>(d)];
            view.visit([&](auto c) {
                if (static_cast<Index>(c.size()) != values[0])
                    raise_malformed(layout_, shape_, "coordinates and values differ in length");
                if (sparse::first_outside(c, bound) >= 0)
                    raise_malformed(layout_, shape_, "index out of range");
            });
        }
        return;
    }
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
    const IndicesView indptr(arrays.indptr, "indptr"), indices(arrays.indices, "indices");
    const sparse::AxisWords words =
        layout_ == SparseLayout::Csc ? sparse::kCscWords : sparse::kCsrWords;
    const sparse::Fault fault = visit_index_pair(indptr, indices, [&](auto ptr, auto idx) {
        return sparse::check_compressed(lines, width, ptr, idx, nvalues, words);
    });
    if (fault) raise_malformed(layout_, shape_, fault.message);
}

SparseOperand SparseOperand::transposed() const {
    if (ndim() == 1) return *this;
    if (layout_ == SparseLayout::Bsr)
        return SparseOperand(call_method(checked(), TNX_NAME("tocsr"))).transposed();
    if (ndim() != 2)
        raise_malformed(layout_, shape_, "a transpose needs one or two dimensions");
    SparseOperand t;
    t.layout_ = layout_;
    t.array_kind_ = array_kind_;
    t.class_ = class_;
    t.shape_ = {shape_[1], shape_[0]};
    t.arrays_ = arrays_;
    t.owned_ = owned_;
    if (layout_ == SparseLayout::Coo) {
        t.arrays_.coords = py::make_tuple(arrays_.coords[1], arrays_.coords[0]);
    } else {
        // CSR arrays are the CSC arrays of the transpose, and the reverse.
        t.layout_ = layout_ == SparseLayout::Csr ? SparseLayout::Csc : SparseLayout::Csr;
        t.class_ = format_class(t.layout_, array_kind_);
    }
    return t;
}

py::object dense_of_sparse(py::handle a) {
    const SparseOperand operand(a);
    return call_method(operand.checked(), TNX_NAME("toarray"));
}

}  // namespace tnx
