// The one read of a sparse operand: what an operation makes of a SciPy
// sparse matrix or array that its caller hands it, before anything walks it.
//
//     const tnx::SparseOperand A(operand);            // TypeError / ValueError
//     plan_by(A.shape());                             // the shape it was read with
//     tnx::to_csr_float64(A, ...);                    // copied, checked, walked
//     call_method(A.checked(), TNX_NAME("toarray"));  // SciPy walks a private copy
//
// A sparse matrix's shape and arrays are claims that Python code makes: a
// property can answer differently at every read, an attribute can hold an
// object whose __array__ does, `_shape` can be a tuple subclass that iterates
// otherwise. The read takes each once (the arrays as plain ndarrays, the
// shape as ints) and every later use starts from what it took. Its `format`
// is never read: the layout is the class's (sparse_layout).
//
// The arrays taken are still the operand's: its owner, another thread or
// any Python code that runs (a hook, a collector callback, SciPy's own
// Python code) can write into them at any time. So nothing walks them in
// place. A walk of our own copies the index arrays into private memory,
// checks the copy and follows only the copy (sparse_ops.h); the values it
// reads once each. SciPy's compiled code gets checked(): a matrix of SciPy's
// own class over private copies of every array, checked after copying.
//
// matrix() is what an operation hands on to another that reads it again: a
// matrix of SciPy's own class over the arrays taken, with the shape taken,
// which reads the same every time without running the user's Python code.
//
// LIL and DOK operands are converted to CSR or COO in the read, from one
// snapshot of what they hold, into arrays private to the read; a DIA operand
// is converted by SciPy from private copies of its arrays, and the result
// read as any other operand.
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
    // known format; ValueError for a shape that is not a tuple of
    // non-negative ints or not the one it stores, and for the snapshot of a
    // LIL or DIA operand that does not fit its shape. The arrays' structure
    // is checked where they are walked (checked(), sparse_ops.h).
    explicit SparseOperand(pybind11::handle a);

    // Csr, Csc, Coo or Bsr.
    SparseLayout layout() const { return layout_; }
    std::span<const Index> shape() const { return shape_; }
    Index ndim() const { return static_cast<Index>(shape_.size()); }
    // The arrays as they were read, plain ndarrays: the values, the index
    // arrays of a compressed layout, a COO operand's coordinates (one array
    // per dimension).
    pybind11::handle data() const { return arrays_.data; }
    pybind11::handle indptr() const { return arrays_.indptr; }
    pybind11::handle indices() const { return arrays_.indices; }
    pybind11::handle coords(Index d) const { return arrays_.coords[static_cast<size_t>(d)]; }
    // Whether the arrays are private to this read and checked already.
    bool owned() const { return owned_; }

    // What an operation hands on: a matrix of SciPy's own class made of what
    // was read.
    pybind11::handle matrix() const;
    // A matrix of SciPy's own class over private copies of the arrays,
    // checked after copying: ValueError "malformed <format> matrix of shape
    // <shape>: <fault>".
    pybind11::handle checked() const;
    // The transpose: a CSR operand's arrays read as CSC of the swapped shape
    // and the other way round, a COO operand's coordinates swapped, a BSR
    // operand converted to CSR by SciPy from checked(). A one-dimensional
    // operand is its own transpose.
    SparseOperand transposed() const;

private:
    struct Arrays {
        pybind11::object data;
        pybind11::object indptr, indices;  // compressed layouts
        pybind11::tuple coords;            // COO
    };

    SparseOperand() = default;
    // `a` of a layout that holds arrays, of SciPy's class `found`.
    void read(pybind11::handle a, const SparseClass &found);
    // The same of what a conversion gave (TypeError for another layout).
    void read_converted(pybind11::handle a);
    // LIL and DOK: private CSR or COO arrays built from one snapshot of the
    // entries.
    void read_lil(pybind11::handle a, const SparseClass &found);
    void read_dok(pybind11::handle a, const SparseClass &found);
    // The structure of `arrays` (ValueError naming the fault).
    void check(const Arrays &arrays) const;
    // A matrix of this operand's class and shape over `arrays`.
    pybind11::object make_matrix(const Arrays &arrays) const;

    SparseLayout layout_ = SparseLayout::Other;
    bool array_kind_ = false;
    std::vector<Index> shape_;
    pybind11::object class_;  // SciPy's own class of the layout
    Arrays arrays_;
    bool owned_ = false;
    mutable pybind11::object matrix_, checked_;
};

// a.toarray() of a sparse operand, read once, over private checked arrays.
pybind11::object dense_of_sparse(pybind11::handle a);

}  // namespace tnx

#endif  // TNX_SPARSE_OPERAND_H
