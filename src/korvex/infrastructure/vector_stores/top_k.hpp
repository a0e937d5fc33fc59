// Ranking of scored entries, best first: finite scores from highest to lowest, then every
// non-finite score (NaN, infinities); equal scores, and non-finite ones among themselves, keep
// storage order. This is a strict total order (the index decides last), so any selection that
// follows it returns exactly what a stable sort of all entries would. Plain C++, no Python.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace kx::vector_stores {

struct Scored {
    double score;
    size_t index; ///< storage position of the entry
};

/// True when `a` ranks before `b`.
inline bool ranks_before(const Scored& a, const Scored& b) {
    bool fa = std::isfinite(a.score), fb = std::isfinite(b.score);
    if (fa != fb) return fa;
    if (fa && a.score != b.score) return a.score > b.score;
    return a.index < b.index;
}

/// Keeps the `limit` best entries offered to it.
class TopK {
  public:
    explicit TopK(size_t limit) : limit_(limit) {
        if (limit_ < 64) heap_.reserve(limit_);
    }

    void offer(const Scored& s) {
        if (heap_.size() < limit_) {
            heap_.push_back(s);
            sift_up(heap_.size() - 1);
        } else if (limit_ && ranks_before(s, heap_[0])) {
            heap_[0] = s;
            sift_down(0);
        }
    }

    /// Whether `limit` entries are kept, so that an entry must beat worst() to get in.
    bool full() const { return limit_ && heap_.size() == limit_; }
    /// The worst entry kept; only when full().
    const Scored& worst() const { return heap_[0]; }

    /// The kept entries, best first; leaves the selection empty.
    std::vector<Scored> take_ranked();
    /// The kept entries in no particular order; leaves the selection empty.
    std::vector<Scored> take() {
        std::vector<Scored> out = std::move(heap_);
        heap_.clear();
        return out;
    }

  private:
    // A heap whose root is the worst entry kept.
    void sift_up(size_t i);
    void sift_down(size_t i);

    size_t limit_;
    std::vector<Scored> heap_;
};

/// Sorts entries best first.
void rank(std::vector<Scored>& entries);

} // namespace kx::vector_stores
