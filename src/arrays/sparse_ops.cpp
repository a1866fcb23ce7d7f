/*
 * Carries out whole operations on SciPy sparse matrices in three steps: views check a matrix's
 * arrays, `sparse::` kernels walk them, and builders make the result. Each operation first works
 * out the result's shape and entry count, with overflow checks. It then makes a `CsrBuilder` or
 * `CooBuilder` of exactly that count, fills it through a lambda that a view's `visit` calls once
 * per index type, and returns `out.matrix()`. Conversions to float64 CSR or COO walk CSR, CSC and
 * COO operands of float64 values themselves, copying each index array before checking it; other
 * formats go to SciPy. Dense input goes through `dense_data` and NumPy.
 */
#include "sparse_ops.h"

#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "sparse_build.h"
#include "sparse_operand.h"
#include "sparse_views.h"

namespace py = pybind11;

namespace tnx {
namespace {

// Used to sum shapes and entry counts before any builder exists, so an overflow raises
// OverflowError naming `what` before anything is allocated.
Index checked_sum(Index a, Index b, const char *what) {
    Index sum;
    if (!sparse::checked_add(a, b, sum)) raise(PyExc_OverflowError, "%s too large to index", what);
    return sum;
}

// The views of all blocks, made (and so validated) before anything is
// built. A deque: views stay where they were made.
template <class View>
std::deque<View> block_views(std::span<const py::handle> blocks) {
    // Refused here because `csr_hstack` reads `views.front()` for the row count.
    if (blocks.empty()) throw py::value_error("no blocks to stack");
    std::deque<View> views;
    // Each view's constructor validates its block, so a malformed block raises before any result
    // is sized.
    for (py::handle b : blocks) views.emplace_back(b);
    return views;
}

// blocks(visit) for the kernels: every view's spans in order.
template <class View>
auto each_block(const std::deque<View> &views) {
    // The lambda keeps a reference to `views`, so the deque must outlive the kernel call; every
    // caller keeps it as a local across `fill`.
    return [&views](auto &&visit) {
        for (const View &v : views) v.visit(visit);
    };
}

// The transpose of a compressed matrix as CSR arrays of nrows x ncols.
template <class View>
py::object transposed(const View &a, Index nrows, Index ncols) {
    // Transposing moves entries without adding or dropping any, so the count is the source's
    // `nnz`; `nrows` x `ncols` is the result's shape, chosen by the caller.
    CsrBuilder out(nrows, ncols, a.nnz());
    out.fill([&](auto &m) { a.visit([&](const auto &src) { sparse::transpose(src, m); }); });
    return out.matrix();
}

}  // namespace

py::object csr_hstack(std::span<const py::handle> blocks) {
    const auto views = block_views<CsrView>(blocks);
    // The first block sets the row count that every block must match: blocks of 3x2 and 3x4 give a
    // 3x6 result.
    const Index nrows = views.front().nrows();
    Index ncols = 0, nnz = 0;
    for (const CsrView &v : views) {
        if (v.nrows() != nrows)
            raise(PyExc_ValueError, "cannot stack blocks of %zd and %zd rows side by side", nrows,
                  v.nrows());
        // Widths and entry counts are both summed with overflow checks before the builder is made.
        ncols = checked_sum(ncols, v.ncols(), "stacked columns");
        nnz = checked_sum(nnz, v.nnz(), "stacked entries");
    }
    CsrBuilder out(nrows, ncols, nnz);
    out.fill([&](auto &m) { sparse::hstack(each_block(views), m); });
    return out.matrix();
}

py::object coo_block_diag(std::span<const py::handle> blocks) {
    const auto views = block_views<CooView>(blocks);
    // All three sizes add up: a 2x3 block with 4 entries and a 1x1 block with 1 entry give a 3x4
    // matrix with 5 entries.
    Index nrows = 0, ncols = 0, nnz = 0;
    for (const CooView &v : views) {
        nrows = checked_sum(nrows, v.nrows(), "block-diagonal rows");
        ncols = checked_sum(ncols, v.ncols(), "block-diagonal columns");
        nnz = checked_sum(nnz, v.nnz(), "block-diagonal entries");
    }
    CooBuilder out(nrows, ncols, nnz);
    out.fill([&](auto &m) { sparse::block_diag(each_block(views), m); });
    return out.matrix();
}

py::object coo_copy(py::handle coo) {
    // The block-diagonal matrix of one block is that block.
    const py::handle blocks[] = {coo};
    // The one-element array converts to the span of handles `coo_block_diag` takes.
    return coo_block_diag(blocks);
}

py::object csr_copy(py::handle csr) {
    CsrView a(csr);
    // The result is sized from the validated view, whose `nnz` is the stored entry count.
    CsrBuilder out(a.nrows(), a.ncols(), a.nnz());
    out.fill([&](auto &m) { a.visit([&](const auto &src) { sparse::copy(src, m); }); });
    return out.matrix();
}

py::object csr_constant_diagonal(Index n, double value) {
    // A size of zero passes this check and gives a 0x0 matrix.
    if (n < 0) throw py::value_error("negative matrix size");
    // The entry count comes from `diagonal_nnz`, which takes the value as well as `n`, so the
    // builder matches what `constant_diagonal` writes.
    CsrBuilder out(n, n, sparse::diagonal_nnz(n, value));
    out.fill([&](auto &m) { sparse::constant_diagonal(value, m); });
    return out.matrix();
}

namespace {

bool has_float64_values(py::handle values) {
    // NumPy dtype equality, asked through rich comparison, so the test holds for any dtype that
    // compares equal to `numpy.float64`.
    return compare(get_attr(values, TNX_NAME("dtype")), get_attr(numpy(), TNX_NAME("float64")),
                   Py_EQ);
}

py::object scipy_csr(const SparseOperand &a, bool copy) {
    // It converts `a.checked()` rather than the caller's object, with float64 values and the given
    // copy flag.
    return scipy_sparse().attr("csr_matrix")(
        a.checked(), py::arg("dtype") = numpy().attr("float64"), py::arg("copy") = copy);
}

bool is_sparse(py::handle a) {
    return truth(call(get_attr(scipy_sparse(), TNX_NAME("issparse")), a));
}

// Whether an operand's values are one array of one dimension, as the
// layouts walked here keep them.
bool one_dimensional_values(const SparseOperand &a) {
    // Only the number of dimensions is read; their lengths are checked later by the value and
    // index views.
    return shape_from_object(get_attr(a.data(), TNX_NAME("shape")).ptr()).size() == 1;
}

// f(sparse::Compressed<I>) of a two-dimensional CSR or CSC operand of
// float64 values, over private copies of its index arrays, each index read
// once and checked in the copy (one type for both: their own, else int64),
// and over its values, which the walk reads once each; what f returns.
template <class F>
py::object with_owned_indices(const SparseOperand &a, F &&f) {
    const SparseLayout layout = a.layout();
    const bool csc = layout == SparseLayout::Csc;
    // These only pick the axis words that fault messages use.
    const sparse::AxisWords words = csc ? sparse::kCscWords : sparse::kCsrWords;
    // For CSC the major axis is the columns: a 4x6 CSC operand has `nmajor` 6 and `nminor` 4.
    const Index nmajor = a.shape()[csc ? 1 : 0], nminor = a.shape()[csc ? 0 : 1];
    if (!one_dimensional_values(a))
        raise_malformed(layout, a.shape(), "value array of the wrong dimension");
    const ValuesView values(a.data(), "values");
    const IndicesView indptr(a.indptr(), "indptr"), indices(a.indices(), "indices");
    // The lambda is instantiated once for each pair of index types that the nested `visit` calls
    // at the end produce.
    auto walk = [&]<class P, class J>(std::span<const P> ptr_in, std::span<const J> idx_in) {
        using I = std::conditional_t<std::is_same_v<P, J>, P, std::int64_t>;
        // The pointers are checked in this copy, so the check and the later walk see the same
        // numbers.
        const std::vector<I> ptr(ptr_in.begin(), ptr_in.end());
        if (sparse::Fault fault = sparse::check_pointers<I>(
                nmajor, ptr, static_cast<Index>(idx_in.size()), values.size(), words))
            raise_malformed(layout, a.shape(), fault.message);
        // The last pointer is used as the entry count only after `check_pointers` has accepted the
        // pointers against `nmajor` and the lengths of the index and value arrays.
        const Index nnz = static_cast<Index>(ptr.back());
        // This buffer holds exactly `nnz` indices, so entries past the last pointer are never
        // copied.
        const std::unique_ptr<I[]> idx(new I[static_cast<size_t>(nnz)]);
        const std::span<I> owned(idx.get(), static_cast<size_t>(nnz));
        if (sparse::Fault fault =
                sparse::copy_minor_indices(idx_in.first(nnz), owned, nminor, words))
            raise_malformed(layout, a.shape(), fault.message);
        // `m` points into `ptr`, `owned` and the value span, which live only in this call, so `f`
        // must build its result before returning.
        const sparse::Compressed<I> m{nmajor, nminor, ptr, owned, values.values().first(nnz)};
        return f(m);
    };
    // Pointer type outermost, index type inside: the four int32/int64 pairings each reach `walk`.
    return indptr.visit([&](auto p) { return indices.visit([&](auto i) { return walk(p, i); }); });
}

// A new CSR matrix of a two-dimensional CSR operand of float64 values, its
// index arrays copied into the new ones, each index read once and checked
// in the copy; nothing when the index types of the operand are not the new
// matrix's (with_owned_indices does that copy).
std::optional<py::object> csr_float64_copy(const SparseOperand &a, bool sorted) {
    const Index nrows = a.shape()[0], ncols = a.shape()[1];
    // Returning nothing here sends the caller on to `with_owned_indices`, which raises the
    // malformed-matrix error.
    if (!one_dimensional_values(a))
        return std::nullopt;
    const ValuesView values(a.data(), "values");
    const IndicesView indptr(a.indptr(), "indptr"), indices(a.indices(), "indices");
    auto copy = [&]<class P, class J>(std::span<const P> ptr_in,
                                      std::span<const J> idx_in) -> std::optional<py::object> {
        // Mixed index types cannot be copied straight into one builder; `with_owned_indices`
        // widens them instead.
        if constexpr (!std::is_same_v<P, J>) {
            return std::nullopt;
        } else {
            using I = P;
            const std::vector<I> ptr(ptr_in.begin(), ptr_in.end());
            if (sparse::Fault fault =
                    sparse::check_pointers<I>(nrows, ptr, static_cast<Index>(idx_in.size()),
                                              values.size(), sparse::kCsrWords))
                raise_malformed(SparseLayout::Csr, a.shape(), fault.message);
            const Index nnz = static_cast<Index>(ptr.back());
            // The builder picks the result's index width from its shape and `nnz`.
            CsrBuilder out(nrows, ncols, nnz);
            // When that width differs from the input's, the caller copies through
            // `with_owned_indices` instead: int64 input small enough for int32 indices returns
            // nothing here.
            if ((out.width() == sparse::IndexWidth::Int64) != std::is_same_v<I, std::int64_t>)
                return std::nullopt;
            sparse::Fault fault;
            // The lambda is instantiated for each destination index type; only the one matching
            // `I` does any work, and the check above makes it the one that runs.
            out.fill([&](auto &dst) {
                if constexpr (std::is_same_v<decltype(dst.indices), std::span<I>>) {
                    // These pointers were already checked above.
                    std::ranges::copy(ptr, dst.indptr.begin());
                    fault = sparse::copy_minor_indices(idx_in.first(nnz), dst.indices, ncols,
                                                       sparse::kCsrWords);
                    // A bad index ends the fill early; the error is raised after `fill` returns,
                    // and the partly filled builder is not returned.
                    if (fault) return;
                    // Only the first `nnz` values are copied; values past the last pointer are
                    // left out.
                    std::copy_n(values.values().begin(), nnz, dst.data.begin());
                    if (sorted) sparse::sort_slices(dst);
                }
            });
            if (fault) raise_malformed(SparseLayout::Csr, a.shape(), fault.message);
            return out.matrix();
        }
    };
    return indptr.visit([&](auto p) { return indices.visit([&](auto i) { return copy(p, i); }); });
}

// A new CSR matrix of a two-dimensional COO operand of float64 values, as
// SciPy's tocsr() makes it: the entries of each row in stored order, then
// (SciPy's own sum_duplicates() of the new matrix) sorted and duplicates
// summed. The coordinates are copied, each read once and checked in the
// copy (one type for both: their own, else int64); the values are read once
// each.
py::object coo_float64_to_csr(const SparseOperand &a) {
    const Index nrows = a.shape()[0], ncols = a.shape()[1];
    const ValuesView values(a.data(), "values");
    const IndicesView rows(a.coords(0), "coordinates"), cols(a.coords(1), "coordinates");
    // Checked before any copying; the coordinate arrays must match the value count one for one.
    if (!one_dimensional_values(a) ||
        rows.size() != values.size() || cols.size() != values.size())
        raise_malformed(SparseLayout::Coo, a.shape(), "coordinates and values differ in length");
    // Every stored entry counts, duplicates included; they are summed only after the matrix is
    // built.
    const Index nnz = values.size();
    auto convert = [&]<class R, class C>(std::span<const R> row_in, std::span<const C> col_in) {
        using I = std::conditional_t<std::is_same_v<R, C>, R, std::int64_t>;
        // One allocation holds row coordinates, then column coordinates.
        const std::unique_ptr<I[]> coords(new I[2 * static_cast<size_t>(nnz)]);
        const std::span<I> row(coords.get(), static_cast<size_t>(nnz));
        const std::span<I> col(coords.get() + nnz, static_cast<size_t>(nnz));
        auto copy = [&](auto in, std::span<I> out, Index bound, const char *word) {
            // `copy_within` returns the position of the first coordinate outside `bound`, or a
            // negative number when all fit; the message is built from the copied value.
            const Index bad = sparse::copy_within(in, out, bound);
            if (bad >= 0)
                raise_malformed(SparseLayout::Coo, a.shape(),
                                sparse::coo_fault(std::span<const I>(out), bad, bound, word).message);
        };
        copy(row_in, row, nrows, "row");
        copy(col_in, col, ncols, "column");
        const sparse::Coo<I> m{nrows, ncols, row, col, values.values()};
        CsrBuilder out(nrows, ncols, nnz);
        out.fill([&](auto &dst) { sparse::coo_to_csr(m, dst); });
        return out.matrix();
    };
    py::object csr =
        rows.visit([&](auto r) { return cols.visit([&](auto c) { return convert(r, c); }); });
    // This runs in place on the new matrix, which no one else holds yet.
    call_method(csr, TNX_NAME("sum_duplicates"));
    return csr;
}

}  // namespace

// The dtype is read from whatever object is passed, so it works for NumPy arrays and for a sparse
// matrix's data array alike.
void require_real_values(py::handle a) {
    py::object dtype = get_attr(a, TNX_NAME("dtype"));
    // NumPy's kind code `"c"` covers every complex dtype.
    if (compare(get_attr(dtype, TNX_NAME("kind")), py::str("c"), Py_EQ))
        raise(PyExc_TypeError, "cannot take values of dtype %S as real coefficients",
              dtype.ptr());
}

py::object to_csr_float64(py::handle a, CsrConversion how) {
    // `how` needs no handling for dense input: `dense_to_csr` writes each row's entries in column
    // order.
    if (!is_sparse(a)) return dense_to_csr(a);
    return to_csr_float64(SparseOperand(a), how);
}

py::object to_csr_float64(const SparseOperand &a, CsrConversion how) {
    // Complex values are refused before any reshape or conversion.
    require_real_values(a.data());
    // A one-dimensional sparse array is one row, as a dense vector is.
    if (a.ndim() == 1) {
        // An n-item sparse vector becomes a 1 x n matrix and goes through this function again as
        // two-dimensional.
        py::object row =
            call_method(a.checked(), TNX_NAME("reshape"), py::make_tuple(1, a.shape()[0]));
        return to_csr_float64(SparseOperand(row), how);
    }
    // CSR and CSC matrices of float64 values are walked here; SciPy converts
    // the others, from private arrays, into new ones.
    if (has_float64_values(a.data())) {
        if (a.layout() == SparseLayout::Csr) {
            // The direct copy into builder arrays is tried first; when it returns nothing, the
            // index arrays are copied once more through `with_owned_indices`.
            if (auto copy = csr_float64_copy(a, how == CsrConversion::SortedCopy)) return *copy;
            return with_owned_indices(a, [&](const auto &m) {
                CsrBuilder out(m.nmajor, m.nminor, m.nnz());
                out.fill([&](auto &dst) {
                    sparse::copy(m, dst);
                    if (how == CsrConversion::SortedCopy) sparse::sort_slices(dst);
                });
                return out.matrix();
            });
        }
        if (a.layout() == SparseLayout::Csc)
            return with_owned_indices(a, [&](const auto &m) {
                CsrBuilder out(m.nminor, m.nmajor, m.nnz());
                out.fill([&](auto &dst) { sparse::transpose(m, dst); });
                return out.matrix();
            });
        if (a.layout() == SparseLayout::Coo) return coo_float64_to_csr(a);
    }
    // `copy` is false because `scipy_csr` converts `a.checked()`, not the caller's arrays.
    py::object csr = scipy_csr(a, false);
    // SciPy's result is re-copied with sorted rows only when sorting was asked for.
    return how == CsrConversion::SortedCopy ? csr_sorted(csr) : csr;
}

py::object to_coo_float64(py::handle a) {
    if (is_sparse(a)) return to_coo_float64(SparseOperand(a));
    // SciPy finds the nonzero values of a private copy.
    py::object values =
        numpy().attr("array")(dense_data(a), py::arg("dtype") = numpy().attr("float64"));
    return scipy_sparse().attr("coo_matrix")(values, py::arg("copy") = false);
}

py::object to_coo_float64(const SparseOperand &a) {
    // Only CSR operands of two dimensions with float64 values are walked here; every other case
    // goes to SciPy.
    if (a.layout() == SparseLayout::Csr && a.ndim() == 2 && has_float64_values(a.data()))
        return with_owned_indices(a, [&](const auto &m) {
            CooBuilder out(m.nmajor, m.nminor, m.nnz());
            out.fill([&](auto &dst) { sparse::csr_to_coo(m, dst); });
            return out.matrix();
        });
    return scipy_sparse().attr("coo_matrix")(
        a.checked(), py::arg("dtype") = numpy().attr("float64"), py::arg("copy") = false);
}

void csr_scale(py::handle matrix, double factor) {
    // A writable view refuses data it would have to copy, so the scaling lands in the matrix's own
    // array.
    CsrView a(matrix, DataAccess::Writable);
    // Only the first `nnz` values are scaled, the span the view trimmed to the last row pointer.
    a.visit_writable([&](const auto &m) { sparse::scale(m.data, factor); });
}

void csr_scale_rows(py::handle matrix, py::handle factors) {
    ValuesView f(factors, "row factors");
    CsrView a(matrix, DataAccess::Writable);
    // Checked before any value changes.
    if (f.size() != a.nrows())
        raise(PyExc_ValueError, "%zd row factors for a matrix of %zd rows", f.size(), a.nrows());
    a.visit_writable([&](const auto &m) { sparse::scale_slices(m, f.values()); });
}

py::object csr_matvec(py::handle matrix, py::handle x) {
    ValuesView v(x, "vector");
    CsrView a(matrix);
    if (v.size() != a.ncols())
        raise(PyExc_ValueError, "vector of %zd items for a matrix of %zd columns", v.size(),
              a.ncols());
    const Index shape[] = {a.nrows()};
    // The kernel writes into the new array's span; the result has one item per row.
    return new_float64_array(shape, [&](std::span<double> y) {
        a.visit([&](const auto &m) { sparse::csr_matvec(m, v.values(), y); });
    });
}

double coo_bilinear(py::handle x, py::handle coo, py::handle y) {
    ValuesView left(x, "left vector"), right(y, "right vector");
    CooView a(coo);
    // Both lengths are checked together before any entry is read.
    if (left.size() != a.nrows() || right.size() != a.ncols())
        raise(PyExc_ValueError, "vectors of %zd and %zd items around a %zd x %zd matrix",
              left.size(), right.size(), a.nrows(), a.ncols());
    return a.visit(
        [&](const auto &m) { return sparse::coo_bilinear(left.values(), m, right.values()); });
}

py::object csr_take_rows(py::handle matrix, py::handle rows) {
    IndicesView r(rows, "row numbers");
    CsrView a(matrix);
    return r.visit([&](auto rows_span) {
        // `first_outside` gives the position of the first row number outside the matrix, or a
        // negative number when every one fits.
        const Index bad = sparse::first_outside(rows_span, a.nrows());
        if (bad >= 0)
            raise(PyExc_IndexError, "row %lld is outside a matrix of %zd rows",
                  static_cast<long long>(rows_span[bad]), a.nrows());
        const Index nnz =
            a.visit([&](const auto &m) { return sparse::gathered_nnz(m, rows_span); });
        if (nnz < 0) raise(PyExc_OverflowError, "taken rows have too many entries to index");
        // One result row per requested row number, repeats counted: taking rows [2, 2, 0] gives
        // three rows.
        CsrBuilder out(static_cast<Index>(rows_span.size()), a.ncols(), nnz);
        out.fill([&](auto &m) {
            a.visit([&](const auto &src) { sparse::gather_rows(src, rows_span, m); });
        });
        return out.matrix();
    });
}

py::object csr_repeat_row(py::handle matrix, Index nrows) {
    CsrView a(matrix);
    // Only a one-row matrix can be repeated; row 0 is the row copied.
    if (a.nrows() != 1)
        raise(PyExc_ValueError, "cannot repeat the row of a matrix of %zd rows", a.nrows());
    if (nrows < 0) throw py::value_error("negative row count");
    Index nnz;
    // A row of 5 entries repeated 3 times needs 15 entries; an overflowing product raises
    // OverflowError.
    if (!sparse::checked_mul(a.nnz(), nrows, nnz))
        raise(PyExc_OverflowError, "repeated rows have too many entries to index");
    CsrBuilder out(nrows, a.ncols(), nnz);
    out.fill([&](auto &m) { a.visit([&](const auto &src) { sparse::repeat_row(src, 0, m); }); });
    return out.matrix();
}

py::object csr_transpose(py::handle csr) {
    CsrView a(csr);
    // The shape is swapped: a 2x5 CSR matrix gives a 5x2 result.
    return transposed(a, a.ncols(), a.nrows());
}

py::object csc_to_csr(py::handle csc) {
    CscView a(csc);
    // A CSC matrix is compressed along its columns, so transposing its structure gives the CSR of
    // the same r x c matrix.
    return transposed(a, a.nrows(), a.ncols());
}

py::object csr_sorted(py::handle csr) {
    CsrView a(csr);
    CsrBuilder out(a.nrows(), a.ncols(), a.nnz());
    out.fill([&](auto &m) {
        a.visit([&](const auto &src) { sparse::copy(src, m); });
        // Sorting runs inside the same fill, over the freshly copied arrays.
        sparse::sort_slices(m);
    });
    return out.matrix();
}

py::object csr_matmul(py::handle b, py::handle a) {
    CsrView left(b), right(a);
    if (left.ncols() != right.nrows())
        raise(PyExc_ValueError, "cannot multiply matrices of %zd columns and %zd rows",
              left.ncols(), right.nrows());
    // `left` is `b` and `right` is `a`, so the result is `b @ a` with the shape `left.nrows()` x
    // `right.ncols()`.
    return left.visit([&](const auto &lm) {
        return right.visit([&](const auto &rm) {
            // The product's entry count is worked out first; the builder is then made for that
            // count and filled from the same `product`.
            sparse::RowProduct product(lm, rm);
            const Index nnz = product.nnz();
            if (nnz < 0) raise(PyExc_OverflowError, "matrix product too large to index");
            CsrBuilder out(left.nrows(), right.ncols(), nnz);
            out.fill([&](auto &m) { product.fill(m); });
            return out.matrix();
        });
    });
}

py::object csr_kron_identity(py::handle b, Index m) {
    CsrView a(b);
    Index nrows, ncols;
    // A negative `m` is refused here too; a 3x4 matrix with `m` 2 gives a 6x8 result.
    if (m < 0 || __builtin_mul_overflow(a.nrows(), m, &nrows) ||
        __builtin_mul_overflow(a.ncols(), m, &ncols))
        raise(PyExc_OverflowError, "Kronecker product too large to index");
    return a.visit([&](const auto &src) {
        // A negative count means the product has too many entries to index.
        const Index nnz = sparse::kron_identity_nnz(src, m);
        if (nnz < 0) raise(PyExc_OverflowError, "Kronecker product too large to index");
        CsrBuilder out(nrows, ncols, nnz);
        out.fill([&](auto &dst) { sparse::kron_identity(src, m, dst); });
        return out.matrix();
    });
}

py::object csr_to_coo(py::handle csr) {
    CsrView a(csr);
    CooBuilder out(a.nrows(), a.ncols(), a.nnz());
    out.fill([&](auto &m) { a.visit([&](const auto &src) { sparse::csr_to_coo(src, m); }); });
    return out.matrix();
}

py::object dense_to_csr(py::handle dense) {
    py::object array = dense_data(dense);
    // Complex values are refused before the cast to float64 below.
    require_real_values(array);
    py::object values = numpy().attr("asarray")(array, py::arg("dtype") = numpy().attr("float64"));
    ValuesView v(values, "dense matrix");
    // The shape is read from the float64 array, whose data the view holds.
    const std::vector<Index> shape = shape_from_object(values.attr("shape").ptr());
    if (shape.empty() || shape.size() > 2)
        raise(PyExc_ValueError, "expected a dense matrix of one or two dimensions, got %zu",
              shape.size());
    // A 1-d array of n items becomes a 1 x n matrix.
    const Index nrows = shape.size() == 2 ? shape[0] : 1;
    const Index ncols = shape.back();
    // The values may be the caller's, which another thread can write: the
    // fill meets each once and stops where they no longer fit the count.
    CsrBuilder out(nrows, ncols, sparse::dense_nnz(v.values()));
    bool filled = false;
    out.fill([&](auto &m) { filled = sparse::dense_to_csr(v.values(), nrows, ncols, m); });
    if (!filled) throw py::value_error("the dense matrix changed while it was read");
    return out.matrix();
}

}  // namespace tnx
