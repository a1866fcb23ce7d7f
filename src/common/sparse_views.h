// Read-only views over SciPy sparse matrices in CSR and COO format.
//
// Index arrays may be int32 or int64 and strided; values must be float64.
// The structure is validated when the view is made (lengths, monotone row
// pointers, indices inside the shape), so kernels can follow the indices
// without further checks, provided no Python code runs between making the
// view and following them (it could rewrite the arrays' values).
#ifndef TNX_SPARSE_VIEWS_H
#define TNX_SPARSE_VIEWS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "array_views.h"

namespace tnx {

// A one-dimensional int32 or int64 array read as int64.
class IndexVector {
public:
    // TypeError unless `array` is a 1-d array of int32 or int64.
    explicit IndexVector(PyObject *array);

    Index size() const { return size_; }
    // Unchecked: 0 <= i < size().
    std::int64_t operator[](Index i) const {
        const char *p = base_ + i * stride_;
        if (wide_) {
            std::int64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

private:
    std::unique_ptr<ArrayBuffer> buffer_;
    const char *base_ = nullptr;
    Index stride_ = 0;
    Index size_ = 0;
    bool wide_ = false;
};

// A one-dimensional float64 array.
class ValueVector {
public:
    explicit ValueVector(PyObject *array);

    Index size() const { return size_; }
    double operator[](Index i) const {
        double v;
        std::memcpy(&v, base_ + i * stride_, sizeof v);
        return v;
    }

private:
    std::unique_ptr<TypedArrayView<double>> buffer_;
    const char *base_ = nullptr;
    Index stride_ = 0;
    Index size_ = 0;
};

// What is wrong with a compressed structure (the rows of CSR, the columns
// of CSC): `lines` lines of `width` entries each, over `nvalues` stored
// values; nullptr when nothing is. Sound means everything SciPy's own
// conversions read is in range: indptr has lines + 1 entries, starts at 0
// and does not decrease, and its last entry counts indices and values that
// exist and lie in [0, width).
const char *compressed_fault(const IndexVector &indptr, const IndexVector &indices,
                             Index nvalues, Index lines, Index width);

// Likewise for coordinates (COO): row, col and values of one length, every
// entry inside an nrows x ncols matrix.
const char *coordinate_fault(const IndexVector &row, const IndexVector &col, Index nvalues,
                             Index nrows, Index ncols);

// Row i holds the entries k in [indptr[i], indptr[i+1]) with column
// indices[k] and value data[k]; nnz = indptr[nrows].
struct CsrView {
    pybind11::object owner;  // the matrix, kept alive with its arrays
    Index nrows = 0, ncols = 0, nnz = 0;
    IndexVector indptr, indices;
    ValueVector data;

    // TypeError unless `matrix` is a SciPy sparse matrix or array of format
    // "csr" with float64 values; ValueError when its structure is broken.
    explicit CsrView(PyObject *matrix);
};

// Entry k is (row[k], col[k]) with value data[k]; duplicates may occur.
struct CooView {
    pybind11::object owner;
    Index nrows = 0, ncols = 0, nnz = 0;
    IndexVector row, col;
    ValueVector data;

    // Likewise for format "coo".
    explicit CooView(PyObject *matrix);
};

}  // namespace tnx

#endif  // TNX_SPARSE_VIEWS_H
