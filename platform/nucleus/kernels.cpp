/*
 * Collapses a list of keyed coefficients into one term per key: merge_by makes one pass with a
 * hash map from key to output slot, appending each first occurrence and adding repeats into its
 * slot, then compacts away exact zero sums in place, keeping order. The two entry points differ
 * only in the key they build for each position.
 */
#include "kernels.h"

#include <unordered_map>
#include <utility>

namespace nucleus {

namespace {

struct PairHash {
    std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t> &p) const {
        return std::hash<std::uintptr_t>()(p.first) * 1000003u ^
               std::hash<std::uintptr_t>()(p.second);
    }
};

template <class Key, class Hash>
MergedTerms merge_by(std::span<const double> coeffs, auto &&key_of) {
    std::unordered_map<Key, std::size_t, Hash> slot_of;
    slot_of.reserve(coeffs.size());
    MergedTerms merged;
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
        auto [it, fresh] = slot_of.try_emplace(key_of(i), merged.coeffs.size());
        if (fresh) {
            merged.source.push_back(i);
            merged.coeffs.push_back(coeffs[i]);
        } else {
            merged.coeffs[it->second] += coeffs[i];
        }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < merged.coeffs.size(); ++k) {
        // Keys 7, 9, 7 with coefficients 1, 2, -1 sum to 0 and 2, leaving source {1}, coeffs {2};
        // NaN is not equal to 0.0 and stays.
        if (merged.coeffs[k] == 0.0) continue;
        merged.coeffs[kept] = merged.coeffs[k];
        merged.source[kept] = merged.source[k];
        ++kept;
    }
    merged.coeffs.resize(kept);
    merged.source.resize(kept);
    return merged;
}

}  // namespace

MergedTerms merge_terms(std::span<const double> coeffs,
                        std::span<const std::uintptr_t> keys) {
    return merge_by<std::uintptr_t, std::hash<std::uintptr_t>>(
        coeffs, [&](std::size_t i) { return keys[i]; });
}

MergedTerms merge_pair_terms(std::span<const double> coeffs,
                             std::span<const std::uintptr_t> keys1,
                             std::span<const std::uintptr_t> keys2) {
    using Key = std::pair<std::uintptr_t, std::uintptr_t>;
    return merge_by<Key, PairHash>(coeffs, [&](std::size_t i) {
        auto a = keys1[i], b = keys2[i];
        // Ordering the pair makes (b, a) find the slot of (a, b).
        return a <= b ? Key{a, b} : Key{b, a};
    });
}

}  // namespace nucleus
