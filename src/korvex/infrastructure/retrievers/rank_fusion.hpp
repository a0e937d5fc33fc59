// Reciprocal rank fusion over ids and ranks, with no Python: the hybrid retriever hands in, list
// by list, each occurrence's id (its bytes, compared exactly) and gets back the fused ids, best
// first, with their scores and the occurrence whose chunk carries each id.
//
// Every occurrence at position `rank` of a list adds 1/(k + rank + 1) to its id, accumulated in
// the order the occurrences are met (lists in order, each from its head), starting at 0.0. The
// order is by score, highest first, NaN last, and stable: equal scores keep the order in which
// their ids were first met. An id keeps the last occurrence met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx::retrievers {

/// One fused id: its score and the index (in feed order) of its last occurrence.
struct Fused {
    double score;
    std::uint32_t last;
};

class RankFusion {
  public:
    /// `k` is the fusion constant (at least 0); `expected` sizes the table for that many
    /// occurrences.
    explicit RankFusion(double k, std::size_t expected = 0) { reset(k, expected); }

    /// Starts a new fusion, keeping the memory of the previous one.
    void reset(double k, std::size_t expected = 0);

    /// Feeds the next occurrence: `key` is the id's exact bytes (stable until best() returns),
    /// `tag` tells apart keys whose bytes mean different ids (the width of a text's characters),
    /// `hash` any hash that equal ids share, `rank` its position in its list.
    void add(std::string_view key, std::uint8_t tag, std::uint64_t hash, std::size_t rank);

    /// Number of distinct ids fed so far.
    std::size_t size() const { return fused_.size(); }

    /// The first `count` fused ids, best first (fewer when there are fewer ids).
    std::vector<Fused> best(std::size_t count) const;

    /// As best(), written into `out` (cleared first), reusing its memory.
    void best_into(std::size_t count, std::vector<Fused>& out) const;

  private:
    struct Slot {
        std::uint64_t hash;
        std::uint32_t id; ///< index into fused_/keys_, or kEmpty
    };
    static constexpr std::uint32_t kEmpty = 0xffffffffu;

    void grow();

    double k_;
    std::vector<Slot> slots_;           ///< open addressing, power-of-two size, at most half full
    struct Key {
        std::string_view bytes;
        std::uint8_t tag;
        bool operator==(const Key&) const = default;
    };
    std::vector<Key> keys_;             ///< per id, its key
    std::vector<Fused> fused_;          ///< per id, in order of first appearance
    mutable std::vector<std::uint32_t> order_; ///< scratch of best_into()
    std::uint32_t occurrences_ = 0;     ///< occurrences fed so far
};

} // namespace kx::retrievers
