// The layout of a matrix product under NumPy's matmul rule, as pure index
// arithmetic: which elements of the two operands (each taken in C order)
// meet in which element of the result. No Python here.
//
//     auto plan = tnx::plan_matmul(left_shape, right_shape);   // nullopt: no fit
//     tnx::dense_pairs(*plan, [&](Index r, auto each_pair) {
//         each_pair([&](Index a, Index b) { ... });  // t = 0 .. k-1 in order
//     });
//
// A one-dimensional left operand acts as one row (m == 1) and a
// one-dimensional right operand as one column (n == 1); these dimensions are
// absent from the result's shape. Leading (stacked) dimensions broadcast.
// When one operand is a sparse matrix, its stored entries take the place of
// the contracted positions: sparse_left_pairs and sparse_right_pairs.
#ifndef TNX_MATMUL_PLAN_H
#define TNX_MATMUL_PLAN_H

#include <optional>
#include <span>
#include <vector>

#include "sparse_kernels.h"
#include "strided_walk.h"

namespace tnx {

struct MatmulPlan {
    std::vector<Index> left, right;  // the operands' shapes planned with
    std::vector<Index> result;       // the result's shape
    Index m = 1, k = 0, n = 1;
    // Per stacked position of the result (C order): the C-order position of
    // the first element of each operand's m x k or k x n block.
    std::vector<Index> left_block, right_block;

    Index blocks() const { return static_cast<Index>(left_block.size()); }
    Index size() const { return blocks() * m * n; }
};

// The plan of left @ right; nullopt when the shapes do not fit (a 0-d
// operand, unequal contracted lengths, stacked dimensions that do not
// broadcast).
std::optional<MatmulPlan> plan_matmul(std::span<const Index> left, std::span<const Index> right);

// Calls f(r, b, i, j) for every result element r in C order: stacked
// position b, row i, column j.
template <class F>
void for_each_element(const MatmulPlan &p, F &&f) {
    Index r = 0;
    for (Index b = 0; b < p.blocks(); ++b)
        for (Index i = 0; i < p.m; ++i)
            for (Index j = 0; j < p.n; ++j) f(r++, b, i, j);
}

// Calls cell(r, each_pair) for every result element r in C order; each_pair(f)
// calls f(a, b) with the positions of the two operand elements that meet
// there, for t = 0 .. k-1.
template <class Cell>
void dense_pairs(const MatmulPlan &p, Cell &&cell) {
    for_each_element(p, [&](Index r, Index b, Index i, Index j) {
        const Index a0 = p.left_block[b] + i * p.k, b0 = p.right_block[b] + j;
        cell(r, [&](auto &&f) {
            for (Index t = 0; t < p.k; ++t) f(a0 + t, b0 + t * p.n);
        });
    });
}

// The same for a sparse left operand `a` (m x k, CSR): f(value, b) for the
// stored entries of row i in stored order. The plan is that of a matrix of
// a's shape (or a vector) times the right operand.
template <sparse::IndexInt I, class V, class Cell>
void sparse_left_pairs(const MatmulPlan &p, const sparse::Compressed<I, V> &a, Cell &&cell) {
    for_each_element(p, [&](Index r, Index b, Index i, Index j) {
        const Index b0 = p.right_block[b] + j;
        cell(r, [&](auto &&f) {
            for (Index e = a.slice_begin(i); e < a.slice_end(i); ++e)
                f(a.data[e], b0 + static_cast<Index>(a.indices[e]) * p.n);
        });
    });
}

// For a sparse right operand, given as the CSR matrix `bt` of its transpose
// (n x k): f(a, value) for the stored entries of row j of bt, that is of
// column j of the operand, in stored order.
template <sparse::IndexInt I, class V, class Cell>
void sparse_right_pairs(const MatmulPlan &p, const sparse::Compressed<I, V> &bt, Cell &&cell) {
    for_each_element(p, [&](Index r, Index b, Index i, Index j) {
        const Index a0 = p.left_block[b] + i * p.k;
        cell(r, [&](auto &&f) {
            for (Index e = bt.slice_begin(j); e < bt.slice_end(j); ++e)
                f(a0 + static_cast<Index>(bt.indices[e]), bt.data[e]);
        });
    });
}

}  // namespace tnx

#endif  // TNX_MATMUL_PLAN_H
