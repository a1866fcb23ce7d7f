// Views of SciPy sparse matrices and arrays of CSR, CSC and COO layout (by
// their class, sparse_layout), and of the dense vectors the sparse kernels
// take, as typed spans for the kernels of sparse_kernels.h.
//
//     CsrView a(obj);                          // TypeError / ValueError here
//     a.visit([&](const auto &m) { ... });     // m: sparse::Compressed<I>
//
//     CsrView part(A, DataAccess::Writable);   // values changed in place
//     part.visit_writable([&](const auto &m) { sparse::scale_slices(m, f); });
//
// The index type I is the matrix's own, int32 or int64, never narrowed, and
// is chosen once per view (indptr and indices of different types are both
// read as int64). Values must be float64. An index or value array that is
// strided or misaligned is read through a private contiguous copy; writable
// values must be the matrix's own contiguous array.
//
// The structure is validated when the view is made (ValueError naming the
// fault), so kernels may follow the indices unchecked, provided nothing
// writes into the arrays between making the view and the last use of its
// spans. So a view is made only of a matrix whose arrays no one else holds
// (one made by sparse_build.h, or SparseOperand::checked): an operand's own
// arrays are read through SparseOperand, which copies them first.
#ifndef TNX_SPARSE_VIEWS_H
#define TNX_SPARSE_VIEWS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kernels/sparse_kernels.h"
#include "array_views.h"

namespace tnx {

enum class DataAccess { ReadOnly, Writable };

// The layout of a sparse matrix or array: that of the first SciPy format
// class in its type's MRO (matrix or array), Other for anything else. Never
// what its `format` reports, nor what a registered ABC claims: Python code
// can make those say anything.
enum class SparseLayout { Csr, Csc, Coo, Bsr, Dia, Dok, Lil, Other };

struct SparseClass {
    SparseLayout layout = SparseLayout::Other;
    pybind11::object own;  // SciPy's own class of that layout, found in the MRO
    bool array_kind = false;  // a sparse array class, not a sparse matrix one
    // Whether the layout keeps its entries in index and value arrays.
    bool holds_arrays() const {
        return layout == SparseLayout::Csr || layout == SparseLayout::Csc ||
               layout == SparseLayout::Coo || layout == SparseLayout::Bsr;
    }
};

SparseClass sparse_class(pybind11::handle a);
inline SparseLayout sparse_layout(pybind11::handle a) { return sparse_class(a).layout; }

// SciPy's own class of a layout: its sparse matrix class, or its sparse
// array class with `array_kind`.
pybind11::object format_class(SparseLayout layout, bool array_kind);

// "CSR", "CSC", "COO", ... as messages name a layout.
const char *layout_label(SparseLayout layout);

// ValueError "malformed <layout> matrix of shape <shape>: <why>".
[[noreturn]] void raise_malformed(SparseLayout layout, std::span<const Index> shape,
                                  const std::string &why);

// The shape that a SciPy sparse matrix reports, which SciPy's methods lay
// their results out by, held against the shape it stores (`_shape`), which
// their compiled loops walk by: ValueError "malformed ...: it stores shape
// ..." when the two differ.
std::vector<Index> reported_shape(pybind11::handle matrix, SparseLayout layout);

namespace detail {

// One array of a view: its own memory when C-contiguous, aligned and of the
// wanted item type, else a private converted copy.
class HeldArray {
public:
    // `array` must export a buffer of int32, int64 or float64 items;
    // `what` names it in errors ("CSR matrix indices"). A writable one must
    // be read through the array itself (ValueError otherwise).
    HeldArray(pybind11::handle array, const char *what, bool writable);

    ItemKind kind() const { return kind_; }
    int ndim() const { return buffer_->ndim(); }
    Index size() const { return buffer_->size(); }
    // Whether an earlier span() had to copy.
    bool copied() const { return copied_; }

    // The items in C order as T (int32 items widen to int64).
    template <class T>
    std::span<T> span();

private:
    std::unique_ptr<ArrayBuffer> buffer_;
    ItemKind kind_;
    bool writable_, copied_ = false;
    std::vector<std::int32_t> int32_copy_;
    std::vector<std::int64_t> int64_copy_;
    std::vector<double> float64_copy_;
    std::string what_;
};

// The arrays and shape shared by all three formats: two index arrays (indptr
// and indices, or row and col) and the values.
class SparseArrays {
public:
    Index nrows() const { return shape_.first; }
    Index ncols() const { return shape_.second; }
    Index nnz() const { return nnz_; }
    sparse::IndexWidth width() const {
        return wide_ ? sparse::IndexWidth::Int64 : sparse::IndexWidth::Int32;
    }
    // Whether any array is read through a private copy.
    bool copied() const { return copied_; }
    pybind11::handle matrix() const { return matrix_; }

protected:
    SparseArrays(pybind11::handle matrix, SparseLayout layout, const char *first,
                 const char *second, DataAccess access);

    [[noreturn]] void malformed(const sparse::Fault &fault) const;
    void require_writable() const;
    // Keeps the first nnz entries of the second index array and the values.
    void trim(Index nnz);

    template <sparse::IndexInt I>
    std::span<const I> first() const {
        if constexpr (std::same_as<I, std::int64_t>) return first64_; else return first32_;
    }
    template <sparse::IndexInt I>
    std::span<const I> second() const {
        if constexpr (std::same_as<I, std::int64_t>) return second64_; else return second32_;
    }

    // In this order: the checks of one step come before the next step runs.
    pybind11::object matrix_;
    SparseLayout layout_;
    std::pair<Index, Index> shape_;
    HeldArray first_array_, second_array_, data_array_;
    bool wide_ = false, writable_ = false, copied_ = false;
    Index nnz_ = 0;
    // The pair of the view's width is set.
    std::span<std::int32_t> first32_, second32_;
    std::span<std::int64_t> first64_, second64_;
    std::span<double> data_;
};

// Visits of the arrays as the kernels' Layout<I, V> (sparse::Compressed or
// sparse::Coo), whose two sizes the derived view sets.
template <template <sparse::IndexInt, class> class Layout>
class SparseView : public SparseArrays {
public:
    // f(const Layout<I> &); returns what f returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (wide_) return f(spans<std::int64_t, const double>());
        return f(spans<std::int32_t, const double>());
    }
    // f(const Layout<I, double> &), values writable; only for a view made
    // with DataAccess::Writable.
    template <class F>
    decltype(auto) visit_writable(F &&f) const {
        require_writable();
        if (wide_) return f(spans<std::int64_t, double>());
        return f(spans<std::int32_t, double>());
    }

protected:
    using SparseArrays::SparseArrays;
    Index size0_ = 0, size1_ = 0;  // nmajor and nminor, or nrows and ncols

private:
    template <sparse::IndexInt I, class V>
    Layout<I, V> spans() const {
        return {size0_, size1_, first<I>(), second<I>(), data_};
    }
};

}  // namespace detail

// CSR or CSC: sparse::Compressed<I> with major = rows (CSR) or columns (CSC).
class CompressedView : public detail::SparseView<sparse::Compressed> {
protected:
    CompressedView(pybind11::handle matrix, bool rows_major, DataAccess access);
};

// TypeError unless `matrix` is a sparse matrix or array of CSR layout;
// ValueError for a shape other than two non-negative ints or than the one it
// stores, or a broken structure.
class CsrView : public CompressedView {
public:
    explicit CsrView(pybind11::handle matrix, DataAccess access = DataAccess::ReadOnly)
        : CompressedView(matrix, true, access) {}
};

// Likewise of CSC layout; slices are columns.
class CscView : public CompressedView {
public:
    explicit CscView(pybind11::handle matrix, DataAccess access = DataAccess::ReadOnly)
        : CompressedView(matrix, false, access) {}
};

// Likewise of COO layout: sparse::Coo<I>.
class CooView : public detail::SparseView<sparse::Coo> {
public:
    explicit CooView(pybind11::handle matrix, DataAccess access = DataAccess::ReadOnly);
};

// The float64 items of an array in C order as one span (a copy only when
// the array is strided or misaligned). TypeError for other item types.
class ValuesView {
public:
    explicit ValuesView(pybind11::handle array, const char *what = "array");
    std::span<const double> values() const { return values_; }
    Index size() const { return static_cast<Index>(values_.size()); }

private:
    detail::HeldArray array_;
    std::span<const double> values_;
};

// An int32 or int64 array in C order as a span of its own type.
class IndicesView {
public:
    explicit IndicesView(pybind11::handle array, const char *what = "index array");
    Index size() const { return array_.size(); }
    // f(std::span<const I>); returns what f returns.
    template <class F>
    decltype(auto) visit(F &&f) const {
        if (array_.kind() == ItemKind::Int64) return f(std::span<const std::int64_t>(wide_));
        return f(std::span<const std::int32_t>(narrow_));
    }

private:
    detail::HeldArray array_;
    std::span<std::int32_t> narrow_;
    std::span<std::int64_t> wide_;
};

}  // namespace tnx

#endif  // TNX_SPARSE_VIEWS_H
