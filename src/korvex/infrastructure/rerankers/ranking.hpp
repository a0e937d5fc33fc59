// The ranking rule of the model-scored rerankers, over plain doubles: order by score, highest
// first and stable among equals; cut to the first `top_n` as a Python slice `[:top_n]` would
// (a negative count drops that many from the end); keep scores at or above the threshold. NaN
// ranks below every number and never reaches a threshold. No Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace kx::rerankers {

/// How many items `[:top_n]` keeps of `count`.
inline std::size_t slice_count(long long top_n, std::size_t count) {
    if (top_n >= 0) return std::min<std::size_t>(count, static_cast<std::size_t>(top_n));
    const std::size_t drop = static_cast<std::size_t>(-(top_n + 1)) + 1;
    return drop >= count ? 0 : count - drop;
}

/// Indices into `scores`, best first, cut to `[:top_n]` and then filtered by `threshold`.
inline std::vector<std::size_t> best_first(const std::vector<double>& scores, long long top_n,
                                           double threshold) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto key = [&](std::size_t i) { return std::isnan(scores[i]) ? -INFINITY : scores[i]; };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    order.resize(slice_count(top_n, order.size()));
    std::erase_if(order, [&](std::size_t i) { return !(scores[i] >= threshold); });
    return order;
}

} // namespace kx::rerankers
