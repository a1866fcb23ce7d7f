#include "sparse_build.h"

#include "runtime/lazy_modules.h"
#include "runtime/pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

// Entries of the row pointers; a claimed row count may be any Index.
Index indptr_size(Index nrows) {
    Index size;
    if (!sparse::checked_add(nrows, 1, size))
        throw py::value_error("too many rows for a sparse matrix");
    return size;
}

py::tuple shape_pair(Index nrows, Index ncols) {
    const Index shape[] = {nrows, ncols};
    return shape_tuple(shape);
}

}  // namespace

CsrBuilder::CsrBuilder(Index nrows, Index ncols, Index nnz)
    : SparseBuilder(nrows, ncols, sparse::index_width_for(nnz, nrows, ncols),
                    indptr_size(nrows), nnz, nnz) {}

py::object CsrBuilder::matrix() const {
    py::object arrays = py::make_tuple(data_, second_, first_);
    return scipy_sparse().attr("csr_matrix")(arrays, py::arg("shape") = shape_pair(size0_, size1_));
}

CooBuilder::CooBuilder(Index nrows, Index ncols, Index nnz)
    : SparseBuilder(nrows, ncols, sparse::index_width_for(0, nrows, ncols), nnz, nnz, nnz) {}

py::object CooBuilder::matrix() const {
    // The empty matrix has index arrays of this builder's type already, so
    // the row and col setters keep the new arrays as they are.
    py::object m = scipy_sparse().attr("coo_matrix")(shape_pair(size0_, size1_));
    m.attr("row") = first_;
    m.attr("col") = second_;
    m.attr("data") = data_;
    m.attr("has_canonical_format") = py::bool_(false);
    return m;
}

}  // namespace tnx
