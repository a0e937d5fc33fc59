// Reciprocal rank fusion (see rank_fusion.hpp).
#include "infrastructure/retrievers/rank_fusion.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kx::retrievers {

// Table size is the smallest power of two that is at least 16 and at least twice `expected`:
// expected 20 gives 16, then 32, then 64. assign and clear keep the vectors' capacity.
void RankFusion::reset(double k, std::size_t expected) {
    k_ = k;
    occurrences_ = 0;
    std::size_t n = 16;
    while (n < expected * 2) n <<= 1;
    slots_.assign(n, Slot{0, kEmpty});
    keys_.clear();
    fused_.clear();
    keys_.reserve(expected);
    fused_.reserve(expected);
}

// Reinserts each occupied slot by its stored hash into a table twice the size. Ids stay the same,
// so keys_ and fused_ are untouched. No key comparison is needed because the stored ids are
// distinct.
void RankFusion::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, kEmpty});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.id == kEmpty) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].id != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void RankFusion::add(std::string_view bytes, std::uint8_t tag, std::uint64_t hash,
                     std::size_t rank) {
    const Key key{bytes, tag};
    // The denominator is an exact integer sum for every k and rank that fit a double exactly.
    const double term = 1.0 / (k_ + static_cast<double>(rank) + 1.0);
    const std::uint32_t occurrence = occurrences_++;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    // Linear probing; the loop ends because growth keeps at least half the slots empty.
    while (slots_[i].id != kEmpty) {
        const Slot& s = slots_[i];
        // The stored hash is checked before the key's bytes and tag are compared.
        if (s.hash == hash && keys_[s.id] == key) {
            Fused& f = fused_[s.id];
            f.score += term;
            f.last = occurrence;
            return;
        }
        i = (i + 1) & mask;
    }
    const auto id = static_cast<std::uint32_t>(fused_.size());
    slots_[i] = Slot{hash, id};
    keys_.push_back(key);
    fused_.push_back(Fused{0.0 + term, occurrence});
    // Grows once the ids pass half the slots: the ninth id in 16 slots gives 18 > 16, so the table
    // becomes 32 slots.
    if (fused_.size() * 2 > slots_.size()) grow();
}

std::vector<Fused> RankFusion::best(std::size_t count) const {
    std::vector<Fused> out;
    best_into(count, out);
    return out;
}

void RankFusion::best_into(std::size_t count, std::vector<Fused>& out) const {
    const std::size_t n = fused_.size();
    count = std::min(count, n);
    std::vector<std::uint32_t>& order = order_;
    order.resize(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // Total and stable: higher score first, NaN after every number, then first appearance.
    auto before = [this](std::uint32_t a, std::uint32_t b) {
        const double x = fused_[a].score, y = fused_[b].score;
        const bool xn = std::isnan(x), yn = std::isnan(y);
        // A number comes before NaN: a precedes b exactly when b alone is NaN.
        if (xn != yn) return yn;
        if (!xn && x != y) return x > y;
        // Ids are indices in order of first appearance, so this keeps equal scores in that order.
        return a < b;
    };
    // Only the first count positions end up sorted; the rest are left in no set order.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
                      order.end(), before);
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(fused_[order[i]]);
}

} // namespace kx::retrievers
