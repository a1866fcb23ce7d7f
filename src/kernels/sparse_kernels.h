// Pure kernels over sparse matrices held as typed spans: compressed (CSR,
// CSC) and coordinate (COO) storage, index type I = int32 or int64 chosen per
// matrix. No Python here.
//
// How to use: get spans from a view (sparse_views.h), which has validated the
// structure, and spans to fill from a builder (sparse_build.h):
//
//     CsrView a(obj);                                // validates
//     a.visit([&](const auto &m) {      // m: sparse::Compressed<I>, I fixed
//         sparse::csr_matvec(m, x, y);  // once per view
//     });
//
// Every kernel that follows indices assumes a validated structure (see
// check_compressed / check_coo) and in-range index lists (first_outside);
// none of them allocates Python objects or reports errors itself. Entries are
// read and written in stored order: explicit zeros and duplicates are kept,
// nothing is sorted unless a kernel says so.
#ifndef TNX_SPARSE_KERNELS_H
#define TNX_SPARSE_KERNELS_H

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "strided_walk.h"  // Index

namespace tnx::sparse {

template <class I>
concept IndexInt = std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t>;

// ----------------------------------------------------------------- sizes

// sum = a + b; false (sum unspecified) when that overflows an Index.
inline bool checked_add(Index a, Index b, Index &sum) {
    return !__builtin_add_overflow(a, b, &sum);
}

// product = a * b; false (product unspecified) when that overflows an Index.
inline bool checked_mul(Index a, Index b, Index &product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// Index type of a new matrix: int32 while the entry count and both
// dimensions fit it, as SciPy chooses, else int64.
enum class IndexWidth { Int32, Int64 };

inline IndexWidth index_width_for(Index nnz, Index nrows, Index ncols) {
    constexpr Index limit = std::numeric_limits<std::int32_t>::max();
    return nnz <= limit && nrows <= limit && ncols <= limit ? IndexWidth::Int32 : IndexWidth::Int64;
}

// --------------------------------------------------------------- layouts

// CSR (major = rows) or CSC (major = columns): slice j holds the entries k in
// [indptr[j], indptr[j + 1]), with minor index indices[k] and value data[k].
// V is `const double` to read, `double` where values change in place.
// indices and data hold exactly the entries in use (indptr[nmajor]).
template <IndexInt I, class V = const double>
struct Compressed {
    Index nmajor = 0, nminor = 0;
    std::span<const I> indptr;   // nmajor + 1
    std::span<const I> indices;  // nnz
    std::span<V> data;           // nnz

    Index nnz() const { return static_cast<Index>(indices.size()); }
    Index slice_begin(Index j) const { return static_cast<Index>(indptr[j]); }
    Index slice_end(Index j) const { return static_cast<Index>(indptr[j + 1]); }
};

// Entry k is (row[k], col[k], data[k]); any order, duplicates allowed.
template <IndexInt I, class V = const double>
struct Coo {
    Index nrows = 0, ncols = 0;
    std::span<const I> row, col;  // nnz each
    std::span<V> data;

    Index nnz() const { return static_cast<Index>(data.size()); }
};

// The arrays of a new compressed matrix, to be filled by a kernel.
template <IndexInt I>
struct CompressedOut {
    Index nmajor = 0, nminor = 0;
    std::span<I> indptr;  // nmajor + 1
    std::span<I> indices;
    std::span<double> data;
};

template <IndexInt I>
struct CooOut {
    Index nrows = 0, ncols = 0;
    std::span<I> row, col;
    std::span<double> data;
};

// ------------------------------------------------------------ validation

// The first fault found in a structure; empty when it is sound.
struct Fault {
    std::string message;
    explicit operator bool() const { return !message.empty(); }
};

// Position of the first index outside [0, bound), or -1.
template <IndexInt I>
Index first_outside(std::span<const I> idx, Index bound) {
    // One unsigned comparison catches negative and too large indices alike,
    // and an OR over it vectorises; the search runs only once one is out.
    using U = std::make_unsigned_t<I>;
    constexpr Index top = std::numeric_limits<I>::max();
    const U limit = bound > top ? U(top) + 1 : U(bound);
    int out = 0;
    for (I v : idx) out |= static_cast<U>(v) >= limit;
    if (!out) return -1;
    for (size_t k = 0; k < idx.size(); ++k)
        if (static_cast<U>(idx[k]) >= limit) return static_cast<Index>(k);
    return -1;
}

// Words for the two axes in messages: CSR slices are rows, CSC columns.
struct AxisWords {
    const char *major, *minor;
};
inline constexpr AxisWords kCsrWords{"row", "column"};
inline constexpr AxisWords kCscWords{"column", "row"};

// The checks of check_compressed that read indptr alone, in its order:
// indptr has nmajor + 1 entries; nidx indices and ndata values; indptr
// starts at 0, never decreases and ends within the stored entries.
template <IndexInt I>
Fault check_pointers(Index nmajor, std::span<const I> indptr, Index nidx, Index ndata,
                     AxisWords words) {
    using std::to_string;
    const Index nptr = static_cast<Index>(indptr.size());
    if (nptr - 1 != nmajor)  // nmajor + 1 could overflow for a claimed shape
        return {"indptr has " + to_string(nptr) + " entries, expected one more than the " +
                to_string(nmajor) + " " + words.major + "s"};
    if (nidx != ndata)
        return {"indices has " + to_string(nidx) + " entries but data has " + to_string(ndata)};
    if (indptr[0] != 0) return {"indptr starts at " + to_string(indptr[0]) + ", expected 0"};
    int decreases = 0;  // an int, not a bool, so the pass vectorises
    for (Index j = 0; j < nmajor; ++j) decreases |= indptr[j + 1] < indptr[j];
    if (decreases)
        for (Index j = 0; j < nmajor; ++j)
            if (indptr[j + 1] < indptr[j])
                return {"indptr decreases at " + std::string(words.major) + " " + to_string(j) +
                        " (" + to_string(indptr[j]) + " then " + to_string(indptr[j + 1]) + ")"};
    const Index nnz = static_cast<Index>(indptr[nmajor]);
    if (nnz > nidx)
        return {"indptr ends at " + to_string(nnz) + ", beyond the " + to_string(nidx) +
                " stored entries"};
    return {};
}

// The fault of the first of the minor indices of the entries in use that
// lies outside [0, nminor).
template <IndexInt I>
Fault minor_fault(std::span<const I> indices, Index bad, Index nminor, AxisWords words) {
    using std::to_string;
    return {std::string(words.minor) + " index " + to_string(indices[bad]) + " of entry " +
            to_string(bad) + " is outside [0, " + to_string(nminor) + ")"};
}

// Checks, in this order: indptr has nmajor + 1 entries; indices and data
// have one length; indptr starts at 0, never decreases and ends within the
// stored entries (SciPy allows unused storage after them); the minor indices
// of the entries in use lie in [0, nminor).
template <IndexInt I>
Fault check_compressed(Index nmajor, Index nminor, std::span<const I> indptr,
                       std::span<const I> indices, Index ndata, AxisWords words) {
    const Index nidx = static_cast<Index>(indices.size());
    if (Fault f = check_pointers(nmajor, indptr, nidx, ndata, words)) return f;
    const Index nnz = static_cast<Index>(indptr[nmajor]);
    const Index bad = first_outside(indices.first(nnz), nminor);
    if (bad >= 0) return minor_fault(indices, bad, nminor, words);
    return {};
}

// dst = src (dst at least as long, of the same index type or a wider one),
// each index read once: a copy of an array that others may write, checked
// in the same pass. The position of the first copied index outside
// [0, bound), or -1.
template <IndexInt S, IndexInt I>
    requires(sizeof(S) <= sizeof(I))
Index copy_within(std::span<const S> src, std::span<I> dst, Index bound) {
    using U = std::make_unsigned_t<I>;
    constexpr Index top = std::numeric_limits<I>::max();
    const U limit = bound > top ? U(top) + 1 : U(bound);
    int out = 0;
    for (size_t k = 0; k < src.size(); ++k) {
        const I v = src[k];
        dst[k] = v;
        out |= static_cast<U>(v) >= limit;
    }
    if (!out) return -1;
    return first_outside(std::span<const I>(dst.data(), src.size()), bound);
}

// copy_within of the minor indices of a compressed matrix's entries in use,
// and the fault of the first outside [0, nminor).
template <IndexInt S, IndexInt I>
Fault copy_minor_indices(std::span<const S> src, std::span<I> dst, Index nminor,
                         AxisWords words) {
    const Index bad = copy_within(src, dst, nminor);
    if (bad < 0) return {};
    return minor_fault(std::span<const I>(dst.data(), src.size()), bad, nminor, words);
}

// The fault of entry `bad`, whose `word` ("row", "column") index lies
// outside [0, bound).
template <IndexInt I>
Fault coo_fault(std::span<const I> idx, Index bad, Index bound, const char *word) {
    using std::to_string;
    return {std::string(word) + " index " + to_string(idx[bad]) + " of entry " + to_string(bad) +
            " is outside [0, " + to_string(bound) + ")"};
}

// Checks that row, col and data have one length and every index lies in
// the shape.
template <IndexInt I>
Fault check_coo(Index nrows, Index ncols, std::span<const I> row, std::span<const I> col,
                Index ndata) {
    using std::to_string;
    if (static_cast<Index>(row.size()) != ndata || static_cast<Index>(col.size()) != ndata)
        return {"row, col and data have " + to_string(row.size()) + ", " + to_string(col.size()) +
                " and " + to_string(ndata) + " entries"};
    auto outside = [](std::span<const I> idx, Index bound, const char *word) -> Fault {
        const Index bad = first_outside(idx, bound);
        if (bad < 0) return {};
        return coo_fault(idx, bad, bound, word);
    };
    if (Fault f = outside(row, nrows, "row")) return f;
    return outside(col, ncols, "column");
}

// ------------------------------------------------------------------ walks

// visit(j, minor indices, values) for each slice in order: the rows of a
// CSR matrix, the columns of a CSC matrix.
template <IndexInt I, class V, class F>
void for_each_slice(const Compressed<I, V> &a, F &&visit) {
    for (Index j = 0; j < a.nmajor; ++j) {
        const Index b = a.slice_begin(j), n = a.slice_end(j) - b;
        visit(j, a.indices.subspan(b, n), a.data.subspan(b, n));
    }
}

// visit(row, col, value) for each entry in stored order.
template <IndexInt I, class V, class F>
void for_each_entry(const Coo<I, V> &a, F &&visit) {
    for (Index k = 0; k < a.nnz(); ++k)
        visit(static_cast<Index>(a.row[k]), static_cast<Index>(a.col[k]), a.data[k]);
}

// ------------------------------------------------------- gathers, scaling

// out[k] = src[idx[k]]; idx must lie in [0, src.size()) (first_outside).
template <class T, IndexInt I>
void gather(std::span<const T> src, std::span<const I> idx, std::span<T> out) {
    for (size_t k = 0; k < idx.size(); ++k) out[k] = src[static_cast<size_t>(idx[k])];
}

// data[k] *= factor, the way NumPy's `data *= factor` does it.
inline void scale(std::span<double> data, double factor) {
    for (double &v : data) v *= factor;
}

// Slice j scaled by factors[j] (factors.size() == nmajor): row scaling of a
// CSR matrix. A loop per slice mispredicts at the end of every slice when
// slices are short and of varying length; so for slices of a few entries on
// average, the slice of each entry is counted up as the entries are walked,
// from the number of slices that start at each entry.
template <IndexInt I>
void scale_slices(const Compressed<I, double> &a, std::span<const double> factors) {
    const Index nnz = a.nmajor > 0 ? a.slice_end(a.nmajor - 1) : 0;
    if (nnz >= 8 * a.nmajor) {
        for (Index j = 0; j < a.nmajor; ++j) {
            const double f = factors[j];
            for (Index k = a.slice_begin(j); k < a.slice_end(j); ++k) a.data[k] *= f;
        }
        return;
    }
    std::vector<Index> starts(static_cast<size_t>(nnz) + 1, 0);
    for (Index j = 0; j < a.nmajor; ++j) ++starts[a.slice_begin(j)];
    Index j = -1;
    for (Index k = 0; k < nnz; ++k) {
        j += starts[k];
        a.data[k] *= factors[j];
    }
}

// ----------------------------------------------------------- row products

// Σ data[k]·x[indices[k]] over row i, summed from 0.0 in stored order, as
// SciPy's CSR product with a vector sums (so results agree bit for bit under
// the same floating-point contraction). x.size() == ncols.
template <IndexInt I, class V>
double row_dot(const Compressed<I, V> &a, Index i, std::span<const double> x) {
    double sum = 0.0;
    for (Index k = a.slice_begin(i); k < a.slice_end(i); ++k)
        sum += a.data[k] * x[static_cast<size_t>(a.indices[k])];
    return sum;
}

// y = A @ x for a CSR matrix (y.size() == nrows).
template <IndexInt I, class V>
void csr_matvec(const Compressed<I, V> &a, std::span<const double> x, std::span<double> y) {
    for (Index i = 0; i < a.nmajor; ++i) y[i] = row_dot(a, i, x);
}

// y += A @ x, each row's sum formed first (as `y += A @ x` in NumPy).
template <IndexInt I, class V>
void csr_matvec_add(const Compressed<I, V> &a, std::span<const double> x, std::span<double> y) {
    for (Index i = 0; i < a.nmajor; ++i) y[i] += row_dot(a, i, x);
}

// x @ A @ y of a COO matrix as a number, evaluated from the left as
// `x @ A @ y` is: the vector x @ A first, its entries accumulated in stored
// order as SciPy's product does, then its dot product with y.
// x.size() == nrows, y.size() == ncols.
template <IndexInt I, class V>
double coo_bilinear(std::span<const double> x, const Coo<I, V> &a, std::span<const double> y) {
    std::vector<double> xa(static_cast<size_t>(a.ncols), 0.0);
    for_each_entry(a, [&](Index i, Index j, double v) { xa[j] += x[i] * v; });
    double sum = 0.0;
    for (Index j = 0; j < a.ncols; ++j) sum += xa[j] * y[j];
    return sum;
}

// ------------------------------------------------- assembling new matrices

// Row pointers of a compressed result whose entries arrive in any slice
// order. Count every entry's slice with add(), close_counts(), then take() a
// slot for every entry in the order it is to be stored within its slice, then
// close(): indptr holds the result's row pointers. The total must fit O.
template <IndexInt O>
class Buckets {
public:
    explicit Buckets(std::span<O> indptr) : p_(indptr) { std::fill(p_.begin(), p_.end(), O{0}); }

    void add(Index slice, Index count = 1) { p_[slice] += static_cast<O>(count); }

    // Counts become slice starts; returns the total.
    Index close_counts() {
        Index sum = 0;
        const Index n = static_cast<Index>(p_.size()) - 1;
        for (Index j = 0; j < n; ++j) {
            const Index count = p_[j];
            p_[j] = static_cast<O>(sum);
            sum += count;
        }
        p_[n] = static_cast<O>(sum);
        return sum;
    }

    // First of `count` consecutive slots for entries of `slice`.
    Index take(Index slice, Index count = 1) {
        const Index at = p_[slice];
        p_[slice] += static_cast<O>(count);
        return at;
    }

    // Each start has advanced to the next slice's start: shift back.
    void close() {
        O last = 0;
        for (Index j = 0; j + 1 < static_cast<Index>(p_.size()); ++j) std::swap(p_[j], last);
    }

private:
    std::span<O> p_;
};

// Horizontal stacking of CSR blocks with one row count, as
// scipy.sparse.hstack(blocks, format="csr"): row i of the result is row i of
// each block in turn, columns shifted by the widths of the blocks before it.
// `blocks(visit)` calls visit(block) for every block in order, each a
// Compressed<I> of its own index type; it is called twice. `out` has room for
// the sum of the blocks' entries.
template <IndexInt O, class Blocks>
void hstack(Blocks &&blocks, CompressedOut<O> &out) {
    Buckets<O> rows(out.indptr);
    blocks([&](const auto &b) {
        for (Index i = 0; i < b.nmajor; ++i) rows.add(i, b.slice_end(i) - b.slice_begin(i));
    });
    rows.close_counts();
    Index offset = 0;
    blocks([&](const auto &b) {
        for (Index i = 0; i < b.nmajor; ++i) {
            const Index from = b.slice_begin(i), n = b.slice_end(i) - from;
            const Index at = rows.take(i, n);
            for (Index k = 0; k < n; ++k)
                out.indices[at + k] = static_cast<O>(b.indices[from + k] + offset);
            std::copy_n(b.data.begin() + from, n, out.data.begin() + at);
        }
        offset += b.nminor;
    });
    rows.close();
}

// Block-diagonal COO matrix of COO blocks, as scipy.sparse.block_diag(blocks,
// format="coo"): the blocks' entries one block after another in stored
// order, each block shifted by the rows and columns of those before it.
// `blocks(visit)` as for hstack (called once).
template <IndexInt O, class Blocks>
void block_diag(Blocks &&blocks, CooOut<O> &out) {
    Index at = 0, row0 = 0, col0 = 0;
    blocks([&](const auto &b) {
        for (Index k = 0; k < b.nnz(); ++k, ++at) {
            out.row[at] = static_cast<O>(b.row[k] + row0);
            out.col[at] = static_cast<O>(b.col[k] + col0);
            out.data[at] = b.data[k];
        }
        row0 += b.nrows;
        col0 += b.ncols;
    });
}

// Entries of the result of gather_rows: Σ over rows of the row lengths, or -1
// on overflow. Rows must lie in [0, nmajor) (first_outside).
template <IndexInt I, class V, IndexInt R>
Index gathered_nnz(const Compressed<I, V> &a, std::span<const R> rows) {
    Index total = 0;
    for (R r : rows)
        if (!checked_add(total, a.slice_end(r) - a.slice_begin(r), total)) return -1;
    return total;
}

// Row r of the result is row rows[r] of a (repeats allowed): numpy-style
// row indexing, or the Kronecker product of a column of ones with one row.
template <IndexInt O, IndexInt I, class V, IndexInt R>
void gather_rows(const Compressed<I, V> &a, std::span<const R> rows, CompressedOut<O> &out) {
    Index at = 0;
    out.indptr[0] = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Index from = a.slice_begin(rows[r]), n = a.slice_end(rows[r]) - from;
        std::copy_n(a.indices.begin() + from, n, out.indices.begin() + at);
        std::copy_n(a.data.begin() + from, n, out.data.begin() + at);
        at += n;
        out.indptr[r + 1] = static_cast<O>(at);
    }
}

// Row `row` of a repeated as every row of the result (out.nmajor rows): the
// Kronecker product of a column of ones with that one row. Entries of the
// row in stored order, explicit zeros kept; out has room for
// out.nmajor times the row's entries.
template <IndexInt O, IndexInt I, class V>
void repeat_row(const Compressed<I, V> &a, Index row, CompressedOut<O> &out) {
    const Index from = a.slice_begin(row), n = a.slice_end(row) - from;
    out.indptr[0] = 0;
    for (Index r = 0; r < out.nmajor; ++r) {
        std::copy_n(a.indices.begin() + from, n, out.indices.begin() + r * n);
        std::copy_n(a.data.begin() + from, n, out.data.begin() + r * n);
        out.indptr[r + 1] = static_cast<O>((r + 1) * n);
    }
}

// The transpose in the other orientation: the CSR arrays of a CSC matrix's
// transpose or the reverse (out.nmajor == a.nminor). Minor indices come out
// ascending in each slice; entries at one position keep their stored order.
//
// Large matrices are moved twice: first into the result itself, grouped by
// ranges of minor indices (each range where its slices will lie), then
// range by range into place through a scratch copy of the range, so that
// every scattering write stays within a range small enough for the cache.
template <IndexInt O, IndexInt I, class V>
void transpose(const Compressed<I, V> &a, CompressedOut<O> &out) {
    constexpr int kRangeBits = 8;
    constexpr Index kGroupedFrom = Index{1} << 16;
    Buckets<O> slices(out.indptr);
    for (I m : a.indices) slices.add(m);
    slices.close_counts();
    const int width =
        a.nminor > 1 ? 64 - __builtin_clzll(static_cast<unsigned long long>(a.nminor - 1)) : 0;
    if (a.nnz() >= kGroupedFrom && width > kRangeBits) {
        const int shift = width - kRangeBits;
        const size_t nranges = static_cast<size_t>((a.nminor - 1) >> shift) + 1;
        // Range r holds minor indices [r << shift, (r + 1) << shift); its
        // entries lie where its first slice starts in the result.
        std::vector<Index> start(nranges + 1), cursor(nranges);
        for (size_t r = 0; r < nranges; ++r)
            cursor[r] = start[r] = static_cast<Index>(out.indptr[static_cast<Index>(r) << shift]);
        start[nranges] = a.nnz();
        std::unique_ptr<I[]> minor(new I[static_cast<size_t>(a.nnz())]);
        for (Index j = 0; j < a.nmajor; ++j)
            for (Index k = a.slice_begin(j); k < a.slice_end(j); ++k) {
                const Index at = cursor[static_cast<size_t>(a.indices[k] >> shift)]++;
                minor[at] = a.indices[k];
                out.indices[at] = static_cast<O>(j);
                out.data[at] = a.data[k];
            }
        std::vector<O> majors;
        std::vector<double> values;
        for (size_t r = 0; r < nranges; ++r) {
            const Index from = start[r], to = start[r + 1];
            majors.assign(out.indices.begin() + from, out.indices.begin() + to);
            values.assign(out.data.begin() + from, out.data.begin() + to);
            for (Index e = from; e < to; ++e) {
                const Index at = slices.take(minor[e]);
                out.indices[at] = majors[static_cast<size_t>(e - from)];
                out.data[at] = values[static_cast<size_t>(e - from)];
            }
        }
        slices.close();
        return;
    }
    for (Index j = 0; j < a.nmajor; ++j)
        for (Index k = a.slice_begin(j); k < a.slice_end(j); ++k) {
            const Index at = slices.take(a.indices[k]);
            out.indices[at] = static_cast<O>(j);
            out.data[at] = a.data[k];
        }
    slices.close();
}

// COO -> CSR, the entries of a row in stored order, duplicates kept (SciPy's
// tocsr() would also sum them).
template <IndexInt O, IndexInt I, class V>
void coo_to_csr(const Coo<I, V> &a, CompressedOut<O> &out) {
    Buckets<O> rows(out.indptr);
    for (I r : a.row) rows.add(r);
    rows.close_counts();
    for (Index k = 0; k < a.nnz(); ++k) {
        const Index at = rows.take(a.row[k]);
        out.indices[at] = static_cast<O>(a.col[k]);
        out.data[at] = a.data[k];
    }
    rows.close();
}

// CSR -> COO in stored order (the row of each entry spelled out).
template <IndexInt O, IndexInt I, class V>
void csr_to_coo(const Compressed<I, V> &a, CooOut<O> &out) {
    for (Index i = 0; i < a.nmajor; ++i)
        std::fill(out.row.begin() + a.slice_begin(i), out.row.begin() + a.slice_end(i),
                  static_cast<O>(i));
    std::copy(a.indices.begin(), a.indices.end(), out.col.begin());
    std::copy(a.data.begin(), a.data.end(), out.data.begin());
}

// The arrays of a into out, index type converted (out has a's sizes).
template <IndexInt O, IndexInt I, class V>
void copy(const Compressed<I, V> &a, CompressedOut<O> &out) {
    std::copy(a.indptr.begin(), a.indptr.end(), out.indptr.begin());
    std::copy(a.indices.begin(), a.indices.end(), out.indices.begin());
    std::copy(a.data.begin(), a.data.end(), out.data.begin());
}

// Sorts the minor indices of every slice in place, stably: entries with one
// index keep their order (SciPy's sort_indices() leaves that order open).
template <IndexInt I>
void sort_slices(CompressedOut<I> &a) {
    std::vector<std::pair<I, double>> slice;
    for (Index j = 0; j < a.nmajor; ++j) {
        const Index b = a.indptr[j], e = a.indptr[j + 1];
        if (std::is_sorted(a.indices.begin() + b, a.indices.begin() + e)) continue;
        slice.clear();
        for (Index k = b; k < e; ++k) slice.emplace_back(a.indices[k], a.data[k]);
        std::stable_sort(slice.begin(), slice.end(),
                         [](const auto &x, const auto &y) { return x.first < y.first; });
        for (Index k = b; k < e; ++k) std::tie(a.indices[k], a.data[k]) = slice[k - b];
    }
}

// ------------------------------------------------------ sparse products

// C = B @ A of two CSR matrices (B: p x m, A: m x q), row by row: row i of
// C sums B[i, l] · (row l of A) over the stored entries of row i of B, in
// stored order. Columns come out in the order they first occur; sums that
// are exactly zero are not stored (as SciPy's product drops them). Count
// the result with nnz(), then fill() an output of that size (each forms the
// sums anew); the scratch space is one value and one marker per column of A.
template <IndexInt IB, class VB, IndexInt IA, class VA>
class RowProduct {
public:
    RowProduct(const Compressed<IB, VB> &b, const Compressed<IA, VA> &a)
        : b_(b), a_(a), sums_(static_cast<size_t>(a.nminor)),
          mark_(static_cast<size_t>(a.nminor), -1) {}

    // Stored entries of C; -1 when they overflow an Index.
    Index nnz() {
        Index total = 0;
        for (Index i = 0; i < b_.nmajor; ++i) {
            Index kept = 0;
            row(i, [&](Index, double) { ++kept; });
            if (!checked_add(total, kept, total)) return -1;
        }
        return total;
    }

    template <IndexInt O>
    void fill(CompressedOut<O> &out) {
        Index at = 0;
        out.indptr[0] = 0;
        for (Index i = 0; i < b_.nmajor; ++i) {
            row(i, [&](Index col, double value) {
                out.indices[at] = static_cast<O>(col);
                out.data[at++] = value;
            });
            out.indptr[i + 1] = static_cast<O>(at);
        }
    }

private:
    // emit(col, sum) for the nonzero sums of row i.
    template <class Emit>
    void row(Index i, Emit &&emit) {
        touched_.clear();
        const Index stamp = ++stamp_;  // marks of earlier rows and passes differ
        for (Index e = b_.slice_begin(i); e < b_.slice_end(i); ++e) {
            const Index l = static_cast<Index>(b_.indices[e]);
            const double factor = b_.data[e];
            for (Index f = a_.slice_begin(l); f < a_.slice_end(l); ++f) {
                const size_t col = static_cast<size_t>(a_.indices[f]);
                const double term = factor * a_.data[f];
                if (mark_[col] != stamp) {
                    mark_[col] = stamp;
                    sums_[col] = term;
                    touched_.push_back(static_cast<Index>(col));
                } else {
                    sums_[col] += term;
                }
            }
        }
        for (Index col : touched_)
            if (sums_[static_cast<size_t>(col)] != 0.0) emit(col, sums_[static_cast<size_t>(col)]);
    }

    const Compressed<IB, VB> &b_;
    const Compressed<IA, VA> &a_;
    std::vector<double> sums_;
    std::vector<Index> mark_;
    std::vector<Index> touched_;
    Index stamp_ = -1;
};

// Stored entries of kron_identity(b, m): nnz(b) · m, or -1 on overflow.
template <IndexInt I, class V>
Index kron_identity_nnz(const Compressed<I, V> &b, Index m) {
    Index total;
    return __builtin_mul_overflow(b.nnz(), m, &total) ? -1 : total;
}

// The CSR matrix of kron(b, I_m), b a CSR matrix of p x q: (p·m) x (q·m),
// row i·m + r holding b[i, c] at column c·m + r for the stored entries of
// row i of b, in stored order. It maps the rows of a matrix of m rows to
// the rows of kron(b, that matrix).
template <IndexInt O, IndexInt I, class V>
void kron_identity(const Compressed<I, V> &b, Index m, CompressedOut<O> &out) {
    Index at = 0;
    out.indptr[0] = 0;
    for (Index i = 0; i < b.nmajor; ++i)
        for (Index r = 0; r < m; ++r) {
            for (Index e = b.slice_begin(i); e < b.slice_end(i); ++e) {
                out.indices[at] = static_cast<O>(static_cast<Index>(b.indices[e]) * m + r);
                out.data[at++] = b.data[e];
            }
            out.indptr[i * m + r + 1] = static_cast<O>(at);
        }
}

// The nmajor x nmajor diagonal matrix with `value` on its diagonal, as a CSR
// conversion of scipy.sparse.spdiags stores it: no entries at all when the
// value is zero (out has room for diagonal_nnz entries).
inline Index diagonal_nnz(Index n, double value) { return value != 0.0 ? n : 0; }

template <IndexInt O>
void constant_diagonal(double value, CompressedOut<O> &out) {
    const bool stored = value != 0.0;
    for (Index i = 0; i <= out.nmajor; ++i) out.indptr[i] = static_cast<O>(stored ? i : 0);
    if (!stored) return;
    for (Index i = 0; i < out.nmajor; ++i) {
        out.indices[i] = static_cast<O>(i);
        out.data[i] = value;
    }
}

// Entries of a dense array that a CSR conversion stores: those != 0 (so
// -0.0 is dropped and NaN kept, as SciPy decides).
inline Index dense_nnz(std::span<const double> values) {
    Index n = 0;
    for (double v : values) n += v != 0.0;
    return n;
}

// CSR form of a C-ordered nrows x ncols array (values.size() ==
// nrows·ncols), its nonzero entries in row-major order; out has room for
// the nonzero values that dense_nnz counted. Each value is read once, and
// false says that the values held another count of nonzeros than that
// (another writer changed them since): out is then unfinished.
template <IndexInt O>
bool dense_to_csr(std::span<const double> values, Index nrows, Index ncols,
                  CompressedOut<O> &out) {
    const Index room = static_cast<Index>(out.indices.size());
    Index at = 0;
    out.indptr[0] = 0;
    for (Index i = 0; i < nrows; ++i) {
        const double *row = values.data() + i * ncols;
        for (Index j = 0; j < ncols; ++j) {
            const double v = row[j];
            if (v == 0.0) continue;
            if (at == room) return false;
            out.indices[at] = static_cast<O>(j);
            out.data[at++] = v;
        }
        out.indptr[i + 1] = static_cast<O>(at);
    }
    return at == room;
}

}  // namespace tnx::sparse

#endif  // TNX_SPARSE_KERNELS_H
