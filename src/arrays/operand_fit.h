// The one check that keeps a walk inside the data it reads.
//
// A product is planned by the shapes its operands report, and a reported
// shape is a claim: an ndarray subclass's `shape` property says what Python
// code makes it say, while the walk reads the buffer that the conversion
// took (a contiguous copy of a variable array, the cells of an object
// array, a sparse matrix's stored rows). Every walk holds its plan against
// each operand it reads, once, after the operands are read and before any
// of them is indexed:
//
//     const tnx::MatmulPlan plan = ...;              // from reported shapes
//     tnx::require_fit(plan, cells.data(), vars.data());
//     tnx::dense_pairs(plan, ...);                   // inside both operands
//
// Comparing a handful of integers per product, it costs nothing per element.
// The same holds for any reader that goes by an array's shape: data_shape
// gives the shape of what the buffer holds.
#ifndef TNX_OPERAND_FIT_H
#define TNX_OPERAND_FIT_H

#include <span>
#include <vector>

#include "kernels/matmul_plan.h"
#include "sparse_views.h"

namespace tnx {

// One operand of a walk as it was read: the dimensions of its data, and
// what an error calls it.
struct OperandData {
    const char *what;
    std::vector<Index> dims;
    // The CSR rows of a sparse matrix (on the right, of its transpose):
    // held against the plan's m x k (k x n) matrix, where a vector operand
    // is one row (one column).
    bool matrix = false;
};

// A sparse operand of a product as its CSR rows `rows` hold it: the
// matrix's own rows on the left, its transpose's on the right.
OperandData sparse_operand(const CsrView &rows, bool left);

// ValueError "malformed <what> of shape <planned>: its data has shape
// <data>" unless the two are equal.
void require_fit(const char *what, std::span<const Index> planned, std::span<const Index> data);

// The plan of left @ right held against the data of both operands.
void require_fit(const MatmulPlan &plan, const OperandData &left, const OperandData &right);

// The shape of an array that a reader lays its work out by (an element
// array of the array classes, say): the shape the array reports, read once
// and held against the dimensions of its buffer (require_fit, `what` naming
// the array), as a new tuple of the data's dimensions. An ndarray of NumPy's
// own class reports its data's shape and is taken at its word.
pybind11::object data_shape(pybind11::handle array, const char *what);

}  // namespace tnx

#endif  // TNX_OPERAND_FIT_H
