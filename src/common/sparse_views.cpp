/*
 * Builds the validated CSR and COO views. Each constructor confirms the object's format attribute,
 * reads a two-dimensional shape, wraps the index and value arrays through buffer exports, then
 * checks the structure. Wrong types or formats throw TypeError and a broken structure throws
 * ValueError. The fault functions return a message instead of throwing, and broken turns it into
 * the ValueError.
 */
#include "sparse_views.h"

#include <string>
#include <utility>

namespace py = pybind11;

namespace tnx {
namespace {

// The matrix itself, after checking that it claims the expected format.
py::object checked_matrix(PyObject *matrix, const char *format) {
    const std::string expected = std::string("expected a sparse matrix in ") + format +
                                 " format";
    // A missing format attribute becomes the TypeError; any other error from the lookup propagates
    // unchanged.
    PyObject *got = PyObject_GetAttrString(matrix, "format");
    if (!got) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(expected);
    }
    auto got_obj = py::reinterpret_steal<py::object>(got);
    // A format that is not a string, or a different one, is rejected the same way.
    if (!PyUnicode_Check(got) || PyUnicode_CompareWithASCIIString(got, format) != 0)
        throw py::type_error(expected);
    return py::reinterpret_borrow<py::object>(matrix);
}

std::pair<Index, Index> matrix_shape(const py::object &m) {
    std::vector<Index> shape = shape_from_object(m.attr("shape").ptr());
    if (shape.size() != 2) throw py::value_error("expected a two-dimensional sparse matrix");
    return {shape[0], shape[1]};
}

[[noreturn]] void broken(const char *what) {
    throw py::value_error(std::string("invalid sparse matrix: ") + what);
}

}  // namespace

// The buffer export keeps each array alive, so a temporary attribute value
// (a property may compute it) may be dropped once the vector is made.
IndexVector::IndexVector(PyObject *array) : buffer_(std::make_unique<ArrayBuffer>(array, false)) {
    // Both tests use the buffer's format and item size; wide_ selects 8-byte reads in operator[],
    // and anything that is neither int32 nor int64 is rejected below.
    const bool is32 = format_matches(buffer_->format(), buffer_->itemsize(), ItemKind::Int32);
    wide_ = format_matches(buffer_->format(), buffer_->itemsize(), ItemKind::Int64);
    if (buffer_->ndim() != 1 || !(is32 || wide_))
        throw py::type_error("expected a one-dimensional index array of int32 or int64");
    base_ = buffer_->data();
    // Strides are in bytes, so operator[] adds i * stride_ to the byte base and reads
    // non-contiguous arrays correctly.
    stride_ = buffer_->strides()[0];
    size_ = buffer_->shape()[0];
}

ValueVector::ValueVector(PyObject *array)
    : buffer_(std::make_unique<TypedArrayView<double>>(array, false)) {
    if (buffer_->ndim() != 1) throw py::type_error("expected a one-dimensional value array");
    base_ = buffer_->data();
    stride_ = buffer_->strides()[0];
    size_ = buffer_->shape()[0];
}

const char *compressed_fault(const IndexVector &indptr, const IndexVector &indices,
                             Index nvalues, Index lines, Index width) {
    // Compared without forming lines + 1, which a huge dimension overflows.
    if (indptr.size() == 0 || indptr.size() - 1 != lines)
        return "indptr length does not match the shape";
    if (indptr[0] != 0) return "indptr does not start at 0";
    for (Index i = 0; i < lines; ++i)
        if (indptr[i + 1] < indptr[i]) return "indptr is not non-decreasing";
    // Starting at 0 and never decreasing makes nnz non-negative before it is compared with the
    // sizes.
    const Index nnz = indptr[lines];
    if (nnz > indices.size() || nnz > nvalues)
        return "indices or data shorter than the entry count";
    // Entries past nnz belong to no line, so only the first nnz indices are range-checked.
    for (Index k = 0; k < nnz; ++k)
        if (indices[k] < 0 || indices[k] >= width) return "index out of range";
    return nullptr;
}

const char *coordinate_fault(const IndexVector &row, const IndexVector &col, Index nvalues,
                             Index nrows, Index ncols) {
    // Every COO entry is used, so each one is range-checked.
    if (row.size() != nvalues || col.size() != nvalues)
        return "row, col and data differ in length";
    for (Index k = 0; k < nvalues; ++k) {
        if (row[k] < 0 || row[k] >= nrows) return "row index out of range";
        if (col[k] < 0 || col[k] >= ncols) return "column index out of range";
    }
    return nullptr;
}

// owner is declared first, so the format check runs before any array attribute is read.
CsrView::CsrView(PyObject *matrix)
    : owner(checked_matrix(matrix, "csr")),
      indptr(owner.attr("indptr").ptr()),
      indices(owner.attr("indices").ptr()),
      data(owner.attr("data").ptr()) {
    std::tie(nrows, ncols) = matrix_shape(owner);
    if (const char *why = compressed_fault(indptr, indices, data.size(), nrows, ncols))
        broken(why);
    // Read only after the checks, which guarantee that indptr has nrows + 1 entries.
    nnz = indptr[nrows];
}

CooView::CooView(PyObject *matrix)
    : owner(checked_matrix(matrix, "coo")),
      row(owner.attr("row").ptr()),
      col(owner.attr("col").ptr()),
      data(owner.attr("data").ptr()) {
    std::tie(nrows, ncols) = matrix_shape(owner);
    // nnz is the value count, and coordinate_fault then requires row and col to have that same
    // length.
    nnz = data.size();
    if (const char *why = coordinate_fault(row, col, nnz, nrows, ncols)) broken(why);
}

}  // namespace tnx
