// Bounded selection of the best entries: a heap of `limit` entries rooted at the worst one, so
// an entry that does not beat the root costs one comparison.
#include "infrastructure/vector_stores/top_k.hpp"

#include <algorithm>
#include <utility>

namespace kx::vector_stores {

void TopK::sift_up(size_t i) {
    Scored* heap = data_;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!ranks_before(heap[parent], heap[i])) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
    }
}

void TopK::sift_down(size_t i) {
    Scored* heap = data_;
    const size_t n = size_;
    for (;;) {
        size_t worst = i, l = 2 * i + 1, r = l + 1;
        if (l < n && ranks_before(heap[worst], heap[l])) worst = l;
        if (r < n && ranks_before(heap[worst], heap[r])) worst = r;
        if (worst == i) return;
        std::swap(heap[i], heap[worst]);
        i = worst;
    }
}

std::vector<Scored> TopK::take_ranked() {
    std::vector<Scored> out = take();
    rank(out);
    return out;
}

void rank(std::vector<Scored>& entries) { std::sort(entries.begin(), entries.end(), ranks_before); }

} // namespace kx::vector_stores
