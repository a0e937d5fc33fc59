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

/// Keeps the `limit` best entries offered to it, in memory of its own or in the caller's.
class TopK {
  public:
    /// Keeps its entries in memory of its own.
    explicit TopK(size_t limit) : limit_(limit) {
        if (limit_ < 64) own_.reserve(limit_);
    }
    /// Keeps its entries in `storage`, which has room for `limit` of them; size() says how many
    /// it holds there, as a heap (in no useful order).
    TopK(size_t limit, Scored* storage) : limit_(limit), data_(storage), external_(true) {}
    TopK(const TopK&) = delete;
    TopK& operator=(const TopK&) = delete;
    TopK(TopK&&) = default; // the vector's memory moves with it, so data_ stays right

    void offer(const Scored& s) {
        if (size_ < limit_) {
            if (external_) {
                data_[size_] = s;
            } else {
                own_.push_back(s);
                data_ = own_.data();
            }
            sift_up(size_++);
        } else if (limit_ && ranks_before(s, data_[0])) {
            data_[0] = s;
            sift_down(0);
        }
    }

    size_t size() const { return size_; }
    /// Kept entry i (i < size()), in no particular order.
    const Scored& at(size_t i) const { return data_[i]; }
    /// Whether `limit` entries are kept, so that an entry must beat worst() to get in.
    bool full() const { return limit_ && size_ == limit_; }
    /// The worst entry kept; only when full().
    const Scored& worst() const { return data_[0]; }

    /// The kept entries, best first; leaves the selection empty. Own memory only.
    std::vector<Scored> take_ranked();
    /// The kept entries in no particular order; leaves the selection empty. Own memory only.
    std::vector<Scored> take() {
        std::vector<Scored> out = std::move(own_);
        own_.clear();
        data_ = nullptr;
        size_ = 0;
        return out;
    }

  private:
    // A heap whose root is the worst entry kept.
    void sift_up(size_t i);
    void sift_down(size_t i);

    size_t limit_;
    Scored* data_ = nullptr; ///< the heap: own_'s memory or the caller's
    size_t size_ = 0;
    bool external_ = false;
    std::vector<Scored> own_;
};

/// Sorts entries best first.
void rank(std::vector<Scored>& entries);

} // namespace kx::vector_stores
