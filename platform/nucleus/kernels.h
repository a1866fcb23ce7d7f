// Pure kernels of the scalar expressions: no Python objects in sight.
#ifndef NUCLEUS_KERNELS_H
#define NUCLEUS_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nucleus {

// The canonical form of a list of terms: one term per distinct key, in the
// order in which the keys first occur, its coefficient the sum of the
// coefficients of that key; terms whose sum is exactly 0.0 are dropped (NaN
// sums are kept). `source[k]` is the position of the first occurrence of
// the key of merged term k, `coeffs[k]` its summed coefficient.
struct MergedTerms {
    std::vector<std::size_t> source;
    std::vector<double> coeffs;
};

MergedTerms merge_terms(std::span<const double> coeffs,
                        std::span<const std::uintptr_t> keys);

// The same for terms keyed by an unordered pair: (a, b) and (b, a) are one
// key; the merged term keeps the orientation of its first occurrence.
MergedTerms merge_pair_terms(std::span<const double> coeffs,
                             std::span<const std::uintptr_t> keys1,
                             std::span<const std::uintptr_t> keys2);

}  // namespace nucleus

#endif  // NUCLEUS_KERNELS_H
