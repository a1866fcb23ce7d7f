/*
 * Allocates the NumPy arrays behind CsrBuilder and CooBuilder in their constructors and wraps the
 * filled arrays as SciPy sparse matrices.
 */
#include "sparse_build.h"

#include "lazy_modules.h"
#include "pyref.h"

namespace py = pybind11;

namespace tnx {
namespace {

ItemKind item_kind(sparse::IndexWidth width) {
    return width == sparse::IndexWidth::Int64 ? ItemKind::Int64 : ItemKind::Int32;
}

py::object new_vector(Index n, ItemKind kind) {
    const Index shape[] = {n};
    return new_typed_array(shape, kind);
}

py::tuple shape_pair(Index nrows, Index ncols) {
    const Index shape[] = {nrows, ncols};
    return shape_tuple(shape);
}

}  // namespace

// The width depends on nnz as well as the shape because indptr stores entry counts up to nnz;
// indices and indptr share that width.
CsrBuilder::CsrBuilder(Index nrows, Index ncols, Index nnz)
    : nrows_(nrows),
      ncols_(ncols),
      width_(sparse::index_width_for(nnz, nrows, ncols)),
      data_(new_vector(nnz, ItemKind::Float64)),
      indices_(new_vector(nnz, item_kind(width_))),
      indptr_(new_vector(nrows + 1, item_kind(width_))) {}

py::object CsrBuilder::matrix() const {
    py::object arrays = py::make_tuple(data_, indices_, indptr_);
    // The shape is passed explicitly, since SciPy would otherwise infer it from the indices.
    return scipy_sparse().attr("csr_matrix")(arrays, py::arg("shape") = shape_pair(nrows_, ncols_));
}

CooBuilder::CooBuilder(Index nrows, Index ncols, Index nnz)
    : nrows_(nrows),
      ncols_(ncols),
      width_(sparse::index_width_for(0, nrows, ncols)),
      data_(new_vector(nnz, ItemKind::Float64)),
      row_(new_vector(nnz, item_kind(width_))),
      col_(new_vector(nnz, item_kind(width_))) {}

py::object CooBuilder::matrix() const {
    // The empty matrix has index arrays of this builder's type already, so
    // the row and col setters keep the new arrays as they are.
    py::object m = scipy_sparse().attr("coo_matrix")(shape_pair(nrows_, ncols_));
    m.attr("row") = row_;
    m.attr("col") = col_;
    m.attr("data") = data_;
    // Marked non-canonical so SciPy does not assume the entries are sorted and free of duplicates.
    m.attr("has_canonical_format") = py::bool_(false);
    return m;
}

}  // namespace tnx
