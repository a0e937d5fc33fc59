// The table of the caching embedder, with no Python: entries keyed by the SHA-256 digest of a
// text, each holding an opaque value (the binding's strong reference to a vector), the clock
// reading at which it was stored and its place in insertion order.
//
// Rules: storing under a present key replaces value and stamp and keeps the key's place; a key
// removed and stored again goes to the end. Eviction removes the entry with the smallest stamp,
// the one first in insertion order among equal stamps (a NaN stamp counts as smallest). Values
// that leave the table are handed back to the caller, which owns their release. Not thread-safe:
// the binding calls it with the GIL held.
#pragma once

#include "infrastructure/cache/sha256.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx::cache {

class EmbedCache {
  public:
    using Value = std::uintptr_t; ///< 0 means "none"

    struct Entry {
        Value value;
        double stamp;
        std::uint64_t seq; ///< place in insertion order
    };

    /// The entry of `key`, or nullptr.
    const Entry* find(const Digest& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }

    /// Stores `value` at `stamp` under `key`; returns the value it replaced, or 0.
    Value store(const Digest& key, Value value, double stamp) {
        auto [it, fresh] = map_.try_emplace(key, Entry{value, stamp, next_seq_});
        if (fresh) {
            ++next_seq_;
            order_.insert(Rank{order_key(stamp), it->second.seq, &it->first});
            return 0;
        }
        Entry& e = it->second;
        order_.erase(Rank{order_key(e.stamp), e.seq, &it->first});
        const Value old = e.value;
        e.value = value;
        e.stamp = stamp;
        order_.insert(Rank{order_key(stamp), e.seq, &it->first});
        return old;
    }

    /// With `size() >= max_size`, removes the entry with the smallest stamp and returns its
    /// value; otherwise returns 0 and changes nothing.
    Value evict_if_needed(std::size_t max_size) {
        if (map_.size() < max_size || order_.empty()) return 0;
        auto first = order_.begin();
        auto it = map_.find(*first->key);
        const Value v = it->second.value;
        order_.erase(first);
        map_.erase(it);
        return v;
    }

    /// Removes every entry; returns their values.
    std::vector<Value> clear() {
        std::vector<Value> out;
        out.reserve(map_.size());
        for (auto& [k, e] : map_) out.push_back(e.value);
        order_.clear();
        map_.clear();
        return out;
    }

    std::size_t size() const { return map_.size(); }

    /// Calls `f(key, entry)` for every entry, in insertion order.
    template <class F> void for_each_in_order(F&& f) const {
        std::vector<std::pair<std::uint64_t, const std::pair<const Digest, Entry>*>> items;
        items.reserve(map_.size());
        for (const auto& kv : map_) items.emplace_back(kv.second.seq, &kv);
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [seq, kv] : items) f(kv->first, kv->second);
    }

    /// Calls `f(value)` for every entry, in no particular order.
    template <class F> void for_each_value(F&& f) const {
        for (const auto& kv : map_) f(kv.second.value);
    }

  private:
    struct DigestHash {
        std::size_t operator()(const Digest& d) const {
            std::size_t h;
            std::memcpy(&h, d.data(), sizeof h); // the digest's bytes are already uniform
            return h;
        }
    };
    /// Eviction order: smallest stamp first, then insertion order.
    struct Rank {
        double stamp;
        std::uint64_t seq;
        const Digest* key;
        bool operator<(const Rank& o) const {
            if (stamp != o.stamp) return stamp < o.stamp;
            return seq < o.seq;
        }
    };
    static double order_key(double stamp) { return std::isnan(stamp) ? -INFINITY : stamp; }

    std::unordered_map<Digest, Entry, DigestHash> map_;
    std::set<Rank> order_;
    std::uint64_t next_seq_ = 0;
};

} // namespace kx::cache
