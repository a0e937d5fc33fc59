// The meaning of a metadata filter, independent of how metadata and values are represented:
// every `must` pair equals the entry's value for its key, no `must_not` pair does, and, when
// `should` is not empty, at least one `should` pair does. Groups are tried in that order, each
// in its own order, and the test stops at the first decision, so the callbacks run exactly as
// often as that walk needs. A key the entry lacks reads as the null value (the `get` callback's
// business). Plain C++, no Python: the binding supplies lookup and comparison.
#pragma once

#include <utility>
#include <vector>

namespace kx::vector_stores {

template <class Key, class Value> struct FilterGroups {
    std::vector<std::pair<Key, Value>> must;
    std::vector<std::pair<Key, Value>> should;
    std::vector<std::pair<Key, Value>> must_not;
};

/// `get(key)` gives the entry's value for key; `equal(a, b)` and `differs(a, b)` compare the
/// entry's value `a` with the filter's value `b`. Callbacks may throw; the exception passes.
template <class Key, class Value, class Get, class Equal, class Differs>
bool matches_filter(const FilterGroups<Key, Value>& f, Get&& get, Equal&& equal,
                    Differs&& differs) {
    for (const auto& kv : f.must)
        if (differs(get(kv.first), kv.second)) return false;
    for (const auto& kv : f.must_not)
        if (equal(get(kv.first), kv.second)) return false;
    if (f.should.empty()) return true;
    for (const auto& kv : f.should)
        if (equal(get(kv.first), kv.second)) return true;
    return false;
}

} // namespace kx::vector_stores
