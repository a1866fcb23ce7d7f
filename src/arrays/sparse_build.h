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

#include "kernels/sparse_kernels.h"
#include "array_views.h"

namespace tnx {

namespace detail {

// A writable span over a new contiguous array of T.
template <class T>
struct FillSpan {
    TypedArrayView<T> view;
    explicit FillSpan(pybind11::handle array) : view(array.ptr(), true) {}
    std::span<T> span() const { return view.span(); }
};

// The three new arrays of a sparse result (two of indices, one of values),
// filled through the kernels' Out<I> (sparse::CompressedOut or
// sparse::CooOut), whose two sizes are size0 and size1.
template <template <sparse::IndexInt> class Out>
class SparseBuilder {
public:
    sparse::IndexWidth width() const { return width_; }

    // f(Out<I> &) with I the builder's index type.
    template <class F>
    void fill(F &&f) {
        if (width_ == sparse::IndexWidth::Int64)
            fill_as<std::int64_t>(f);
        else
            fill_as<std::int32_t>(f);
    }

protected:
    SparseBuilder(Index size0, Index size1, sparse::IndexWidth width, Index first_size,
                  Index second_size, Index nnz)
        : size0_(size0),
          size1_(size1),
          width_(width),
          first_(new_vector(first_size, index_kind())),
          second_(new_vector(second_size, index_kind())),
          data_(new_vector(nnz, ItemKind::Float64)) {}

    Index size0_, size1_;
    sparse::IndexWidth width_;
    pybind11::object first_, second_, data_;

private:
    ItemKind index_kind() const {
        return width_ == sparse::IndexWidth::Int64 ? ItemKind::Int64 : ItemKind::Int32;
    }
    static pybind11::object new_vector(Index n, ItemKind kind) {
        const Index shape[] = {n};
        return new_typed_array(shape, kind);
    }
    template <sparse::IndexInt I, class F>
    void fill_as(F &f) {
        FillSpan<I> first(first_), second(second_);
        FillSpan<double> data(data_);
        Out<I> out{size0_, size1_, first.span(), second.span(), data.span()};
        f(out);
    }
};

}  // namespace detail

// A CSR matrix of float64 values: fill(f) calls f(sparse::CompressedOut<I> &)
// with data and indices of nnz entries and indptr of nrows + 1. matrix()
// wraps them as scipy.sparse.csr_matrix((data, indices, indptr),
// shape=(nrows, ncols)), which for int32 indices checks only the lengths.
class CsrBuilder : public detail::SparseBuilder<sparse::CompressedOut> {
public:
    CsrBuilder(Index nrows, Index ncols, Index nnz);
    pybind11::object matrix() const;
};

// A COO matrix of float64 values with nnz entries: fill(f) calls
// f(sparse::CooOut<I> &). Its index type follows the shape alone (COO
// indices never hold entry counts), as SciPy's does. matrix() sets the
// arrays on an empty scipy.sparse.coo_matrix of the shape instead of passing
// them to the constructor, which would scan every index.
class CooBuilder : public detail::SparseBuilder<sparse::CooOut> {
public:
    CooBuilder(Index nrows, Index ncols, Index nnz);
    pybind11::object matrix() const;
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
