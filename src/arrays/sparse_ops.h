// Whole operations on SciPy sparse matrices for the array classes, each a
// view (validation), a kernel and a builder: a class method checks its
// operands, calls one of these and wraps the result.
//
// Inputs are taken in their own index type (int32 or int64); results get
// int32 indices while their sizes fit. Errors: TypeError for an operand of
// the wrong kind or dtype, ValueError for a malformed matrix or mismatched
// sizes, OverflowError for a result too large to index; nothing is changed
// before every check has passed. Dense operands are converted before the
// matrix is viewed, so no Python code runs between validation and kernel.
//
// The views walk matrices whose arrays no one else holds: those made here
// and by SparseOperand::checked. An operand's own arrays reach a walk only
// through to_csr_float64 and to_coo_float64, which copy them first.
#ifndef TNX_SPARSE_OPS_H
#define TNX_SPARSE_OPS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>

#include "kernels/strided_walk.h"  // Index
#include "sparse_operand.h"

namespace tnx {

// scipy.sparse.hstack(blocks, format="csr") of CSR blocks with one row
// count: stored order, explicit zeros and duplicates kept.
pybind11::object csr_hstack(std::span<const pybind11::handle> blocks);

// scipy.sparse.block_diag(blocks, format="coo") of COO blocks, entries in
// stored order.
pybind11::object coo_block_diag(std::span<const pybind11::handle> blocks);

// A copy of a COO matrix in stored order, explicit zeros and duplicates
// kept.
pybind11::object coo_copy(pybind11::handle coo);

// A copy of a CSR matrix in stored order, explicit zeros and duplicates
// kept (the arrays of scipy's copy(), with int32 indices where they fit).
pybind11::object csr_copy(pybind11::handle csr);

// The n x n CSR matrix with `value` on its diagonal, as
// scipy.sparse.spdiags(values, 0, n, n, format="csr") makes it: without
// entries when the value is zero.
pybind11::object csr_constant_diagonal(Index n, double value);

// TypeError when an array or sparse matrix holds complex values, whose
// conversion to float64 would drop the imaginary parts.
void require_real_values(pybind11::handle a);

// What to_csr_float64 makes of a matrix that needs no conversion.
enum class CsrConversion {
    Copy,        // new arrays, stored order kept
    SortedCopy,  // new arrays, the indices of every row sorted
};

// The CSR matrix of float64 values of a SciPy sparse matrix or array of any
// format, or of a dense array, of one dimension (one row) or two, as
// scipy.sparse.csr_matrix(a, dtype=numpy.float64) converts it: dense zeros
// are dropped, a CSC matrix comes out with sorted indices, other formats are
// converted by SciPy. Its arrays are always new, and no one else holds them:
// a sparse operand is read once (SparseOperand), its index arrays copied
// and checked after copying before anything follows them, and SciPy
// converts only a private copy; a dense array is copied as its data
// (dense_data). Copies and conversions get int32 indices where they fit.
// Complex values are refused (require_real_values).
pybind11::object to_csr_float64(pybind11::handle a, CsrConversion how);
pybind11::object to_csr_float64(const SparseOperand &a, CsrConversion how);

// The COO matrix of float64 values of a SciPy sparse matrix or array of any
// format, or of a two-dimensional dense array, as
// scipy.sparse.coo_matrix(a, dtype=numpy.float64) converts it: a CSR one of
// float64 values is copied entry by entry in stored order, anything else is
// converted by SciPy (dense zeros dropped) from a private copy of its arrays
// (SparseOperand::checked), a dense array through its data (dense_data).
pybind11::object to_coo_float64(pybind11::handle a);
pybind11::object to_coo_float64(const SparseOperand &a);

// In place on a CSR matrix's own data: every value times `factor`, or row i
// times factors[i] (a float64 array with one item per row, in C order).
void csr_scale(pybind11::handle matrix, double factor);
void csr_scale_rows(pybind11::handle matrix, pybind11::handle factors);

// matrix @ x as a new float64 vector, each row summed in stored order (as
// SciPy sums it); x is a float64 array with one item per column.
pybind11::object csr_matvec(pybind11::handle matrix, pybind11::handle x);

// x @ A @ y of a COO matrix A between float64 vectors x (one item per row)
// and y (one per column), as a number.
double coo_bilinear(pybind11::handle x, pybind11::handle coo, pybind11::handle y);

// A new CSR matrix whose row r is row rows[r] of `matrix` (an int32 or int64
// array of row numbers, repeats allowed; IndexError outside the rows).
pybind11::object csr_take_rows(pybind11::handle matrix, pybind11::handle rows);

// A new CSR matrix of `nrows` rows, each a copy of the one row of a CSR
// matrix of one row, as scipy.sparse.kron(numpy.ones((nrows, 1)), matrix)
// stacks it (ValueError for another row count).
pybind11::object csr_repeat_row(pybind11::handle matrix, Index nrows);

// A new CSR matrix of the transpose of a CSR matrix, or of a CSC matrix
// itself: indices sorted in each row, entries at one position in stored
// order.
pybind11::object csr_transpose(pybind11::handle csr);
pybind11::object csc_to_csr(pybind11::handle csc);

// A copy of a CSR matrix with the indices of each row sorted stably.
pybind11::object csr_sorted(pybind11::handle csr);

// The CSR matrix of b @ a for CSR matrices b and a: sums formed in stored
// order, columns of a row in the order they first occur, exact zeros not
// stored (as SciPy's product stores them).
pybind11::object csr_matmul(pybind11::handle b, pybind11::handle a);

// The CSR matrix of scipy.sparse.kron(b, I_m) for a CSR matrix b: the
// matrix that takes the rows of a matrix of m rows to the rows of
// kron(b, that matrix).
pybind11::object csr_kron_identity(pybind11::handle b, Index m);

// A COO copy of a CSR matrix, entries in stored order.
pybind11::object csr_to_coo(pybind11::handle csr);

// The CSR matrix of a dense array of one row (1-d) or two dimensions, as
// scipy.sparse.csr_matrix(dense, dtype=numpy.float64) makes it: entries
// that are not zero, in row-major order. Other real dtypes are cast to
// float64 by NumPy first; complex ones are refused, and so is an array that
// reports a shape other than its data's (dense_data).
pybind11::object dense_to_csr(pybind11::handle dense);

}  // namespace tnx

#endif  // TNX_SPARSE_OPS_H
