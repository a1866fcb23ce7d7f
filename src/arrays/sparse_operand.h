// The one read of a sparse operand: what an operation makes of a SciPy
// sparse matrix or array that its caller hands it, before anything walks it.
//
//     const tnx::SparseOperand A(operand);            // TypeError / ValueError
//     plan_by(A.shape());                             // the shape it was read with
//     tnx::to_csr_float64(A, ...);                    // our views check what they walk
//     call_method(A.checked(), TNX_NAME("toarray"));  // SciPy walks it checked
//
// A sparse matrix's shape and arrays are claims that Python code makes: a
// property can answer differently at every read, an attribute can hold an
// object whose __array__ does, `_shape` can be a tuple subclass that iterates
// otherwise. The read takes each once (the arrays as plain ndarrays, the shape
// as ints) and hands on only what it took: matrix(), a matrix of SciPy's own
// class of the operand's layout that reads the same every time without
// running Python code of the user's. That is the operand itself when it is
// such a matrix already (of SciPy's own class, every array it is read by an
// exact ndarray, its shape an exact tuple of exact ints), else a new one over
// the arrays that were read. Its `format` is never read: the layout is the
// class's (sparse_layout).
//
// LIL, DOK and DIA operands are converted to CSR or COO in the read, from one
// snapshot of what they hold; the result is then read as any other operand.
//
// matrix() is not checked yet when the operand was one already: the views of
// sparse_views.h check what they walk, and checked() checks it for SciPy's
// compiled code, which follows the stored indices unchecked. Call checked()
// right before that code, with no Python code of the user's in between.
#ifndef TNX_SPARSE_OPERAND_H
#define TNX_SPARSE_OPERAND_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>
#include <vector>

#include "kernels/strided_walk.h"  // Index
#include "sparse_views.h"          // SparseLayout

namespace tnx {

class SparseOperand {
public:
    // TypeError for an operand that is no SciPy sparse matrix or array of a
    // known format, or whose arrays have items of another type than SciPy
    // keeps; ValueError for a shape that is not a tuple of non-negative ints
    // or not the one it stores, and for the structure of an operand that is
    // copied to be handed on (for the others, checked() or a view says it).
    explicit SparseOperand(pybind11::handle a);

    // Csr, Csc, Coo or Bsr.
    SparseLayout layout() const { return layout_; }
    std::span<const Index> shape() const { return shape_; }
    Index ndim() const { return static_cast<Index>(shape_.size()); }
    // The values as they were read: a plain ndarray.
    pybind11::handle data() const { return data_; }
    // The matrix that every later reader walks, of SciPy's own class.
    pybind11::handle matrix() const { return matrix_; }
    // matrix() with its structure checked: ValueError "malformed <format>
    // matrix of shape <shape>: <fault>".
    pybind11::handle checked() const;
    // The transpose, as a matrix of SciPy's own class made of what was read,
    // checked first: a CSR operand's arrays as a CSC matrix of the swapped
    // shape and the other way round, a COO operand's coordinates swapped, a
    // BSR operand converted to CSR by SciPy first. A one-dimensional operand
    // is its own transpose.
    pybind11::object transposed() const;

private:
    // `a` of a layout that holds arrays, of SciPy's class `found`.
    void read(pybind11::handle a, const SparseClass &found);
    // The same of what a conversion gave (TypeError for another layout).
    void read_converted(pybind11::handle a);
    // Each checks the structure for SciPy's compiled code; `values` is the
    // shape of the value array.
    void check() const;
    void check_coo(std::span<const Index> values) const;
    void check_compressed(std::span<const Index> values) const;

    SparseLayout layout_ = SparseLayout::Other;
    std::vector<Index> shape_;
    pybind11::object class_;           // SciPy's own class of the layout
    pybind11::object data_;
    pybind11::object indptr_, indices_;  // compressed layouts
    pybind11::tuple coords_;             // COO: one array per dimension
    pybind11::object matrix_;
    mutable bool checked_ = false;
};

// a.toarray() of a sparse operand, read once and checked.
pybind11::object dense_of_sparse(pybind11::handle a);

}  // namespace tnx

#endif  // TNX_SPARSE_OPERAND_H
