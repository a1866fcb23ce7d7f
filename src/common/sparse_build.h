// New SciPy sparse matrices and float64 arrays filled from C++. A builder
// allocates each NumPy array once at its final size, hands the arrays to a
// filling kernel as typed spans, and wraps them without a copy:
//
//     CsrBuilder out(nrows, ncols, nnz);           // int32 indices while
//     out.fill([&](auto &m) {                      // nnz and the shape fit
//         sparse::hstack(blocks, m);               // m: sparse::CompressedOut<I>
//     });
//     return out.matrix();                         // scipy.sparse.csr_matrix
//
// The filler must write every entry (the arrays start uninitialised) and
// must not run Python code. Sizes come from the kernels' counting helpers
// (gathered_nnz, dense_nnz, ...) with overflow checked by the caller.
#ifndef TNX_SPARSE_BUILD_H
#define TNX_SPARSE_BUILD_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "array_views.h"
#include "sparse_kernels.h"

namespace tnx {

namespace detail {
// A writable span over a new contiguous array of T.
template <class T>
struct FillSpan {
    TypedArrayView<T> view;
    explicit FillSpan(pybind11::handle array) : view(array.ptr(), true) {}
    std::span<T> span() const { return view.span(); }
};
}  // namespace detail

// A CSR matrix of float64 values: data and indices of nnz entries, indptr
// of nrows + 1. matrix() wraps them as
// scipy.sparse.csr_matrix((data, indices, indptr), shape=(nrows, ncols)),
// which for int32 indices checks only the lengths (O(1)).
class CsrBuilder {
public:
    CsrBuilder(Index nrows, Index ncols, Index nnz);

    sparse::IndexWidth width() const { return width_; }

    // f(sparse::CompressedOut<I> &) with I the builder's index type.
    template <class F>
    void fill(F &&f) {
        if (width_ == sparse::IndexWidth::Int64)
            fill_as<std::int64_t>(f);
        else
            fill_as<std::int32_t>(f);
    }

    pybind11::object matrix() const;

private:
    template <sparse::IndexInt I, class F>
    void fill_as(F &f) {
        detail::FillSpan<I> indptr(indptr_), indices(indices_);
        detail::FillSpan<double> data(data_);
        sparse::CompressedOut<I> out{nrows_, ncols_, indptr.span(), indices.span(), data.span()};
        f(out);
    }

    Index nrows_, ncols_;
    sparse::IndexWidth width_;
    pybind11::object data_, indices_, indptr_;
};

// A COO matrix of float64 values with nnz entries. Its index type follows
// the shape alone (COO indices never hold entry counts), as SciPy's does.
// matrix() sets the arrays on an empty scipy.sparse.coo_matrix of the shape
// instead of passing them to the constructor, which would scan every index.
class CooBuilder {
public:
    CooBuilder(Index nrows, Index ncols, Index nnz);

    sparse::IndexWidth width() const { return width_; }

    // f(sparse::CooOut<I> &).
    template <class F>
    void fill(F &&f) {
        if (width_ == sparse::IndexWidth::Int64)
            fill_as<std::int64_t>(f);
        else
            fill_as<std::int32_t>(f);
    }

    pybind11::object matrix() const;

private:
    template <sparse::IndexInt I, class F>
    void fill_as(F &f) {
        detail::FillSpan<I> row(row_), col(col_);
        detail::FillSpan<double> data(data_);
        sparse::CooOut<I> out{nrows_, ncols_, row.span(), col.span(), data.span()};
        f(out);
    }

    Index nrows_, ncols_;
    sparse::IndexWidth width_;
    pybind11::object data_, row_, col_;
};

// A new float64 array of `shape`, its items filled in C order by
// fill(std::span<double>).
template <class F>
pybind11::object new_float64_array(std::span<const Index> shape, F &&fill) {
    pybind11::object array = new_typed_array(shape, ItemKind::Float64);
    fill(detail::FillSpan<double>(array).span());
    return array;
}

}  // namespace tnx

#endif  // TNX_SPARSE_BUILD_H
