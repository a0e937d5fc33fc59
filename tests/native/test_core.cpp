// Unit checks of the plain C++ cores (no Python): the cosine kernel, the vector buffer, the
// ranking and top-k selection, the threaded search, the filter walk, the chunker's windows,
// rank fusion, SHA-256 and the embedding cache's table.
// Built as korvex_core_tests by a development build; `ctest` or the binary itself runs it.
#include "infrastructure/cache/embed_cache.hpp"
#include "infrastructure/cache/sha256.hpp"
#include "infrastructure/chunkers/windows.hpp"
#include "infrastructure/retrievers/rank_fusion.hpp"
#include "infrastructure/vector_stores/cosine.hpp"
#include "infrastructure/vector_stores/filter_match.hpp"
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/top_k.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"
#include "infrastructure/vector_stores/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by every test: each CHECK adds to g_checks and a failing one also adds to g_failed, and
// main turns g_failed into the exit status.
int g_failed = 0, g_checks = 0;

// A failed check prints its file, line and condition text and carries on, so one run reports every
// failing check instead of stopping at the first; the do/while(0) makes the macro a single
// statement, usable after an unbraced if.
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        ++g_checks;                                                                                \
        if (!(cond)) {                                                                             \
            ++g_failed;                                                                            \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);          \
        }                                                                                          \
    } while (0)

using namespace kx::vector_stores;
using kx::chunkers::cut_windows;
using kx::chunkers::window_count;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes both vectors by value so brace lists can be passed directly, and feeds cosine the norms
// computed by the library's own norm. The vectors may differ in length: {1,1} against {1} gives 1
// / (sqrt 2 * 1) = 0.7071..., so the missing components count as zero.
double cos_of(std::vector<double> a, std::vector<double> b) {
    return cosine(a.data(), a.size(), norm(a.data(), a.size()), b.data(), b.size(),
                  norm(b.data(), b.size()));
}

// Plain left-to-right sum, used only as a nearby reference value: the library dot is checked
// against it with a tolerance, not bit for bit.
double naive_dot(const double* a, const double* b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void test_cosine_cases() {
    // Exact equality is intended here. For {1,0} against {1,0,5} the dot is 1 and the norms are 1
    // and sqrt 26, so the result is 1 / sqrt 26 = 0.19611613513818404.
    CHECK(cos_of({3.0, 4.0}, {3.0, 4.0}) == 1.0);
    CHECK(cos_of({1.0, 0.0}, {-1.0, 0.0}) == -1.0);
    CHECK(cos_of({1.0, 1.0}, {1.0}) == 0.7071067811865475);
    CHECK(cos_of({1.0, 0.0}, {1.0, 0.0, 5.0}) == 0.19611613513818404);
    // A zero or empty vector on either side gives 0, not NaN, while a NaN or infinite component in
    // the input still yields NaN.
    CHECK(cos_of({0.0, 0.0}, {1.0, 2.0}) == 0.0);
    CHECK(cos_of({}, {1.0, 2.0}) == 0.0);
    CHECK(cos_of({1.0, 2.0}, {}) == 0.0);
    CHECK(cos_of({1.0, 2.0}, {0.0, 0.0}) == 0.0);
    CHECK(std::isnan(cos_of({kNaN, 1.0}, {1.0, 1.0})));
    CHECK(std::isnan(cos_of({kInf, 1.0}, {1.0, 1.0})));
}

void test_dot_is_address_independent() {
    // The same numbers at every alignment give the same bits, and stay close to a plain sum.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> nd;
    // Lengths from 0 up to 1000, with several on either side of 16 and 32, so that both the wide
    // loop and the leftover tail get exercised.
    for (size_t n : {0u, 1u, 3u, 15u, 16u, 17u, 31u, 384u, 1000u}) {
        std::vector<double> a(n), b(n);
        for (auto& x : a)
            x = nd(rng);
        for (auto& x : b)
            x = nd(rng);
        double ref = dot(a.data(), b.data(), n);
        // Eight spare slots leave room for shifts of up to 3 doubles while still holding all n
        // values.
        std::vector<double> pad(n + 8);
        for (size_t shift = 0; shift < 4; ++shift) {
            std::copy(b.begin(), b.end(), pad.begin() + shift);
            // The shifted copy has to give exactly the same bits as the unshifted run, so the
            // result may depend only on the values and not on where they sit in memory.
            CHECK(dot(a.data(), pad.data() + shift, n) == ref);
        }
        double plain = naive_dot(a.data(), b.data(), n);
        // Relative tolerance of 1e-12, because a different summation order may change the last
        // bits.
        CHECK(std::fabs(plain - ref) <= 1e-12 * (1 + std::fabs(plain)));
    }
}

void test_buffer() {
    VectorBuffer buf;
    CHECK(buf.size() == 0 && buf.common_length() == 0);
    std::vector<double> v1{3, 4}, v2{1, 0}, v3{0, 0, 2};
    buf.append(v1.data(), 2);
    buf.append(v2.data(), 2);
    CHECK(buf.size() == 2 && buf.common_length() == 2);
    CHECK(buf.norm(0) == 5.0 && buf.norm(1) == 1.0);
    buf.append(v3.data(), 3);
    // A third vector of a different length makes common_length report SIZE_MAX; its norm is 2
    // because of the single component 2.
    CHECK(buf.common_length() == SIZE_MAX && buf.length(2) == 3 && buf.norm(2) == 2.0);
    // A null pointer with length 0 stores an empty vector whose norm is 0.
    buf.append(nullptr, 0);
    CHECK(buf.size() == 4 && buf.length(3) == 0 && buf.norm(3) == 0.0);

    // The copy must be independent: truncating buf afterwards leaves all four rows in copy.
    VectorBuffer copy(buf);
    buf.truncate(2);
    CHECK(buf.size() == 2 && buf.common_length() == 2);
    CHECK(copy.size() == 4 && copy.data(2)[2] == 2.0);

    // The mask keeps rows 0 and 2, compacted in their original order, so old row 2 becomes row 1
    // and keeps its length, data and norm.
    copy.retain({1, 0, 1, 0});
    CHECK(copy.size() == 2 && copy.length(1) == 3 && copy.data(1)[2] == 2.0);
    CHECK(copy.data(0)[0] == 3.0 && copy.norm(1) == 2.0);
    // An all-zero mask leaves no rows and no values, and the buffer can be appended to again
    // afterwards.
    copy.retain({0, 0});
    CHECK(copy.size() == 0 && copy.value_count() == 0);
    copy.append(v1.data(), 2);
    CHECK(copy.size() == 1 && copy.data(0)[1] == 4.0);

    // growth keeps every vector in place
    VectorBuffer big;
    std::vector<double> row(384);
    // 5000 rows of 384 values each, with the row number stored in component 0, so every row can be
    // identified after growth and after retain.
    for (size_t i = 0; i < 5000; ++i) {
        row[0] = double(i);
        big.append(row.data(), row.size());
    }
    bool ok = true;
    for (size_t i = 0; i < 5000; ++i)
        ok = ok && big.data(i)[0] == double(i) && big.length(i) == 384;
    CHECK(ok);
    std::vector<uint8_t> keep(5000, 0);
    for (size_t i = 0; i < 5000; i += 100)
        keep[i] = 1;
    big.retain(keep);
    CHECK(big.size() == 50 && big.data(49)[0] == 4900.0);
    // After keeping 50 of the 5000 rows, the reserved memory has to fall below a quarter of the
    // full size (15,360,000 / 4 bytes), so retain gives memory back and does more than shift the
    // rows down.
    CHECK(big.reserved_bytes() < 5000 * 384 * sizeof(double) / 4);
}

// Reference order for rank and TopK: finite scores in descending order, then all non-finite ones.
// stable_sort keeps equal finite scores, and all non-finite ones, in input order.
std::vector<Scored> stable_reference(std::vector<Scored> all) {
    std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) {
        bool fa = std::isfinite(a.score), fb = std::isfinite(b.score);
        if (fa != fb) return fa;
        // When both scores are non-finite this returns false, so NaN and both infinities tie and
        // stay in storage order.
        return fa && a.score > b.score;
    });
    return all;
}

void test_ranking() {
    std::vector<Scored> v{{0.5, 0},  {kNaN, 1}, {0.9, 2}, {0.5, 3}, {-kInf, 4},
                          {kInf, 5}, {-0.0, 6}, {0.0, 7}, {kNaN, 8}};
    auto ranked = v;
    rank(ranked);
    std::vector<size_t> order;
    for (auto& s : ranked)
        order.push_back(s.index);
    // Finite scores come first: 0.9 (2), then 0.5 (0, 3) and -0.0/0.0 (6, 7), which compare equal
    // and so keep storage order. Next come NaN, -inf, +inf and NaN (1, 4, 5, 8) in storage order,
    // which puts +inf at the tail as well.
    CHECK((order == std::vector<size_t>{2, 0, 3, 6, 7, 1, 4, 5, 8}));

    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        size_t n = rng() % 300;
        std::vector<Scored> all;
        for (size_t i = 0; i < n; ++i) {
            // Only the 21 values -1.0, -0.9, ..., 1.0 occur, so ties are frequent and the tie
            // order actually gets tested.
            double s = double(int(rng() % 21) - 10) / 10.0; // many ties
            if (rng() % 17 == 0) s = kNaN;
            if (rng() % 29 == 0) s = (rng() % 2) ? kInf : -kInf;
            all.push_back({s, i});
        }
        auto ref = stable_reference(all);
        // Limits range from 0 to 39 and may be larger than n; TopK has to return min(limit, n)
        // entries in the reference order.
        size_t limit = rng() % 40;
        TopK top(limit);
        for (auto& s : all)
            top.offer(s);
        auto got = top.take_ranked();
        bool same = got.size() == std::min(limit, n);
        for (size_t i = 0; same && i < got.size(); ++i)
            same = got[i].index == ref[i].index;
        CHECK(same);
    }
}

void test_search() {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> nd;
    const size_t n = 6000, d = 96;
    auto shared = std::make_shared<VectorBuffer>();
    VectorBuffer& buf = *shared;
    std::vector<double> row(d);
    for (size_t i = 0; i < n; ++i) {
        // Row i copies row i-7, either exactly or times 4. Scaling by a power of two multiplies
        // both the dot and the norm exactly, so the cosine keeps the same bits and this produces
        // exact ties between distinct rows.
        if (i % 50 == 7) { // a copy of an earlier vector, or the same scaled by a power of two
            size_t j = i - 7;
            double f = (i % 100 == 7) ? 1.0 : 4.0;
            for (size_t k = 0; k < d; ++k)
                row[k] = buf.data(j)[k] * f;
        } else {
            for (auto& x : row)
                x = nd(rng);
        }
        if (i % 211 == 5) row[i % d] = kNaN;                       // scores NaN
        if (i % 307 == 11) row[i % d] = kInf;                      // scores NaN too (inf / inf)
        if (i % 401 == 13) std::fill(row.begin(), row.end(), 0.0); // scores 0: ties
        // Rows 0, 997, 1994, ... store only 48 components, so the buffer has no common length.
        size_t len = (i % 997 == 0) ? d / 2 : d;                   // a few shorter vectors
        buf.append(row.data(), len);
    }
    std::vector<double> q(d);
    for (auto& x : q)
        x = nd(rng);
    std::vector<uint8_t> mask(n);
    for (auto& f : mask)
        f = uint8_t(rng() % 3 != 0);
    std::shared_ptr<const VectorBuffer> vectors = shared;

    // The first pass uses an empty mask, which admits every row; the second pass uses the random
    // mask, which keeps about two thirds of the rows.
    for (const std::vector<uint8_t>& m : {std::vector<uint8_t>(), mask}) {
        std::vector<Scored> all;
        double qn = norm(q.data(), d);
        for (size_t i = 0; i < n; ++i)
            if (m.empty() || m[i])
                all.push_back(
                    {cosine(q.data(), d, qn, buf.data(i), buf.length(i), buf.norm(i)), i});
        auto ref = stable_reference(all);
        auto request = [&](size_t limit, unsigned threads) {
            SearchRequest rq;
            rq.query = q;
            rq.mask = m;
            rq.limit = limit;
            rq.max_threads = threads;
            rq.min_work_per_thread = 4096; // small blocks, so that every thread takes part
            return rq;
        };
        auto agrees = [&](const std::vector<Scored>& got, size_t limit) {
            bool same = got.size() == std::min(limit, ref.size());
            for (size_t i = 0; same && i < got.size(); ++i)
                same = got[i].index == ref[i].index &&
                       std::memcmp(&got[i].score, &ref[i].score, sizeof(double)) == 0;
            return same;
        };
        // limits past the finite scores reach the NaN tail, ranked by storage order
        for (size_t limit : {size_t(1), size_t(20), size_t(500), ref.size() - 3, n + 1})
            for (unsigned threads : {1u, 3u, 8u})
                CHECK(agrees(search(vectors, request(limit, threads)), limit));
        // several searches at once: one of them holds the pool, the others run alone
        std::vector<int> agreed(4, 0);
        std::vector<std::thread> callers;
        // Four threads each run 25 searches with max_threads 0; every one of the 100 results has
        // to agree with the serial reference.
        for (size_t t = 0; t < agreed.size(); ++t)
            callers.emplace_back([&, t] {
                for (int round = 0; round < 25; ++round)
                    agreed[t] += agrees(search(vectors, request(20, 0)), 20);
            });
        for (auto& c : callers)
            c.join();
        CHECK(std::count(agreed.begin(), agreed.end(), 25) == 4);
    }
    SearchRequest none;
    none.query = q;
    none.limit = 0;
    // A limit of 0 returns nothing, and so does a search over an empty buffer.
    CHECK(search(vectors, none).empty());
    none.limit = 5;
    CHECK(search(std::make_shared<VectorBuffer>(), none).empty());
}

void test_search_ties_across_blocks() {
    // Scores that tie at the cut in every block: whatever blocks finish first and however far
    // their results prune the others, the best are the lowest storage positions among the ties.
    const size_t n = 5000, d = 16;
    auto vectors = std::make_shared<VectorBuffer>();
    std::vector<double> same(d, 1.0), better(d, 1.0);
    // The rows i % 997 == 500 get 2 in component 0, which gives rows 500, 1497, 2494, 3491 and
    // 4488. Against a query of 3 followed by fifteen 1s they score 21 / (|q| sqrt 19), about 4.82
    // / |q|, while every other row scores 18 / (|q| * 4) = 4.5 / |q|.
    better[0] = 2.0;
    for (size_t i = 0; i < n; ++i)
        vectors->append(i % 997 == 500 ? better.data() : same.data(), d);
    for (int round = 0; round < 20; ++round) {
        SearchRequest rq;
        rq.query = same;
        rq.query[0] = 3.0;
        rq.limit = 30;
        rq.max_threads = 8;
        rq.min_work_per_thread = 256;
        auto got = search(vectors, std::move(rq));
        bool ok = got.size() == 30;
        // The five better rows come first, in storage order; the remaining 25 slots go to the tied
        // rows 0 through 24.
        for (size_t k = 0; ok && k < 5; ++k)
            ok = got[k].index == 500 + 997 * k;
        for (size_t k = 5, want = 0; ok && k < 30; ++k, ++want)
            ok = got[k].index == want;
        CHECK(ok);
    }
}

void test_search_on_busy_cores() {
    // Every core is kept busy, so helpers start late or stall in the middle of a block and the
    // caller runs their blocks again: the result still equals a search on one thread.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd;
    const size_t n = 8000, d = 64;
    auto vectors = std::make_shared<VectorBuffer>();
    std::vector<double> row(d);
    for (size_t i = 0; i < n; ++i) {
        for (auto& x : row)
            x = nd(rng);
        vectors->append(row.data(), d);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    // One spinning thread per processor keeps every core busy until stop is set, so the pool
    // helpers get delayed.
    for (unsigned t = 0; t < available_processors(); ++t)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    int agreed = 0;
    const int rounds = 120;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> q(d);
        for (auto& x : q)
            x = nd(rng);
        auto request = [&](unsigned threads) {
            SearchRequest rq;
            rq.query = q;
            // Limits cycle through 1..25; a single-threaded search and a search on every processor
            // must give identical indices and score bits.
            rq.limit = size_t(1 + round % 25);
            rq.max_threads = threads;
            rq.min_work_per_thread = 256;
            return rq;
        };
        auto one = search(vectors, request(1));
        auto all = search(vectors, request(0));
        bool same = one.size() == all.size();
        for (size_t k = 0; same && k < one.size(); ++k)
            same = one[k].index == all[k].index &&
                   std::memcmp(&one[k].score, &all[k].score, sizeof(double)) == 0;
        agreed += same;
    }
    stop = true;
    for (auto& t : spinners)
        t.join();
    CHECK(agreed == rounds);
}

/// Blocks that record who ran them; helpers' blocks may stall or fail.
struct ProbeJob final : BlockJob {
    // Sets how blocks behave when a thread other than the constructing one runs them: normally,
    // after a 300 ms stall, or by throwing.
    enum Helper { kNormal, kStall, kFail };
    ProbeJob(size_t blocks, Helper helper)
        : BlockJob(blocks), helper(helper), caller(std::this_thread::get_id()), ran{{}, {}} {
        // One atomic counter per block in each of the two slots, because the caller and a helper
        // may both run the same block concurrently into different slots.
        for (auto& slot : ran)
            slot = std::vector<std::atomic<int>>(blocks);
    }
    void run(size_t b, int slot, size_t) override {
        if (std::this_thread::get_id() != caller) {
            if (helper == kFail) throw std::runtime_error("helper failed");
            if (helper == kStall) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            // The caller sleeps 50 us per block so that helpers have time to claim some of the
            // blocks.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ran[slot][b].fetch_add(1);
    }
    const Helper helper;
    const std::thread::id caller;
    std::vector<std::atomic<int>> ran[2];
};

void test_worker_pool() {
    CHECK(available_processors() >= 1);
    // The pool holds exactly one helper fewer than there are processors, so together with the
    // caller it uses every processor.
    CHECK(pool_helpers() == available_processors() - 1);
    for (auto helper : {ProbeJob::kNormal, ProbeJob::kStall, ProbeJob::kFail}) {
        auto job = std::make_shared<ProbeJob>(64, helper);
        auto start = std::chrono::steady_clock::now();
        run_blocks(job, pool_helpers());
        auto took = std::chrono::steady_clock::now() - start;
        // every block's chosen slot holds its result, run exactly once there
        bool complete = true;
        // Whichever slot slot(b) picks for block b must show exactly one run, even when helpers
        // stalled or threw.
        for (size_t b = 0; b < job->blocks(); ++b)
            complete = complete && job->ran[job->slot(b)][b].load() == 1;
        CHECK(complete);
        // the caller never waited for a stalled helper: 64 blocks of 50 us take ~3 ms alone
        if (helper == ProbeJob::kStall) CHECK(took < std::chrono::milliseconds(150));
    }
    // the caller's own failure reaches the caller
    struct Failing final : BlockJob {
        // With 0 helpers the caller runs all four blocks itself, and the first exception must
        // reach the try block below.
        Failing() : BlockJob(4) {}
        void run(size_t, int, size_t) override { throw std::runtime_error("caller failed"); }
    };
    bool thrown = false;
    try {
        run_blocks(std::make_shared<Failing>(), 0);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    CHECK(thrown);
}

void test_filter_walk() {
    using Meta = std::map<std::string, int>;
    using V = std::optional<int>;
    // Each metadata lookup increments *lookups; a missing key reads as an empty optional.
    auto run = [](const Meta& meta, const FilterGroups<std::string, V>& f, int* lookups) {
        auto get = [&](const std::string& k) -> V {
            ++*lookups;
            auto it = meta.find(k);
            return it == meta.end() ? V() : V(it->second);
        };
        auto eq = [](const V& a, const V& b) { return a == b; };
        auto ne = [](const V& a, const V& b) { return a != b; };
        return matches_filter(f, get, eq, ne);
    };
    int lookups = 0;
    FilterGroups<std::string, V> f;
    // Empty groups match without any lookup.
    CHECK(run({}, f, &lookups) && lookups == 0);
    f.must = {{"k", 1}};
    CHECK(run({{"k", 1}}, f, &lookups));
    CHECK(!run({}, f, &lookups));
    f.must = {{"k", V()}}; // null matches a missing key
    CHECK(run({}, f, &lookups));
    CHECK(!run({{"k", 1}}, f, &lookups));
    f.must = {};
    f.must_not = {{"k", 1}};
    // must_not rejects only an equal value: a missing key and the value 2 both pass.
    CHECK(run({}, f, &lookups) && run({{"k", 2}}, f, &lookups) && !run({{"k", 1}}, f, &lookups));
    f.must_not = {};
    f.should = {{"a", 1}, {"b", 2}};
    // One matching should entry is enough; when every should entry differs, the filter rejects.
    CHECK(run({{"a", 1}}, f, &lookups) && run({{"b", 2}}, f, &lookups));
    CHECK(!run({{"a", 2}, {"b", 1}}, f, &lookups));
    // the walk stops at the first decision
    f.must = {{"x", 9}, {"y", 9}};
    lookups = 0;
    // should is still set here, yet only one lookup happens: must is checked first, and its first
    // failing key ends the walk.
    CHECK(!run({}, f, &lookups) && lookups == 1);
}

void test_windows() {
    auto as_pairs = [](size_t len, size_t size, size_t step) {
        std::vector<std::pair<size_t, size_t>> out;
        for (auto w : cut_windows(len, size, step))
            out.push_back({w.start, w.end});
        return out;
    };
    using P = std::vector<std::pair<size_t, size_t>>;
    CHECK(as_pairs(0, 1000, 1000).empty());
    CHECK((as_pairs(1, 1000, 1000) == P{{0, 1}}));
    CHECK((as_pairs(1000, 1000, 1000) == P{{0, 1000}}));
    CHECK((as_pairs(2000, 1000, 1000) == P{{0, 1000}, {1000, 2000}}));
    // Starts are 0, 800 and 1600; the last window is cut off at 2500, and no window starts at 2400
    // because [1600, 2500) already reaches the end.
    CHECK((as_pairs(2500, 1000, 800) == P{{0, 1000}, {800, 1800}, {1600, 2500}}));
    auto step1 = as_pairs(105, 100, 1);
    // With step 1, windows start at 0 through 5, which makes 6 windows; the last one is [5, 105).
    CHECK(step1.size() == 6 && step1.back() == std::make_pair(size_t(5), size_t(105)));
    // A size and step of SIZE_MAX must not overflow, and give the single window [0, 10).
    CHECK((as_pairs(10, SIZE_MAX, SIZE_MAX) == P{{0, 10}}));
    for (size_t len = 0; len < 300; ++len)
        for (size_t size : {1u, 2u, 7u, 100u})
            for (size_t step = 1; step <= size; step += (size > 10 ? 13 : 1)) {
                auto w = cut_windows(len, size, step);
                bool ok = w.size() == window_count(len, size, step);
                for (size_t i = 0; ok && i < w.size(); ++i) {
                    // Each window is non-empty and inside the text; all but the last have exactly
                    // size characters, the last ends at len, the first starts at 0, and
                    // consecutive starts are step apart.
                    ok = w[i].start < w[i].end && w[i].end <= len &&
                         (i + 1 == w.size() ? w[i].end == len : w[i].end - w[i].start == size) &&
                         (i == 0 ? w[i].start == 0 : w[i].start == w[i - 1].start + step);
                }
                CHECK(ok);
            }
}

void test_rank_fusion() {
    using kx::retrievers::Fused;
    using kx::retrievers::RankFusion;
    auto h = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
    // Two lists A B and B C: B = 1/62 + 1/61 first, then A (1/61), then C (1/62).
    RankFusion f(60, 4);
    // Each add passes a key, 1, its hash and a rank; rank r adds 1 / (60 + r + 1). Feed positions
    // are A 0, B 1, B 2, C 3, and last records the position of each key's latest add.
    for (auto [key, rank] : {std::pair{"A", 0}, {"B", 1}, {"B", 0}, {"C", 1}})
        f.add(key, 1, h(key), rank);
    auto best = f.best(10);
    CHECK(best.size() == 3 && f.size() == 3);
    // The expected sum is written as 0.0 + 1/62 + 1/61, the order in which B's terms arrive, so
    // the exact comparison holds.
    CHECK(best[0].last == 2 && best[0].score == 0.0 + 1.0 / 62 + 1.0 / 61);
    CHECK(best[1].last == 0 && best[1].score == 1.0 / 61);
    CHECK(best[2].last == 3 && best[2].score == 1.0 / 62);
    CHECK(f.best(1).size() == 1 && f.best(0).empty());
    // Equal scores keep first appearance; a colliding hash still compares the bytes.
    RankFusion g(0);
    // Every key here is given the hash 7, so the ids collide and can only be told apart by their
    // bytes.
    g.add("x", 1, 7, 0);
    g.add("y", 1, 7, 0);
    g.add("x", 1, 7, 1);
    g.add("x", 2, 7, 0); // same bytes, another character width: another id
    auto gb = g.best(5);
    // With constant 0, rank 0 adds 1 and rank 1 adds 1/2: x reaches 1.5, y and the width-2 x both
    // reach 1.0, and the tie keeps y first.
    CHECK(gb.size() == 3 && gb[0].score == 1.5 && gb[0].last == 2 && gb[1].score == 1.0 &&
          gb[2].last == 3);
    // Many ids: the table grows and every id stays distinct; ties keep feed order.
    RankFusion many(60);
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i)
        keys.push_back("id-" + std::to_string(i));
    // All 1000 ids score 1/61, so the order of best has to equal feed order, with last == i.
    for (int i = 0; i < 1000; ++i)
        many.add(keys[i], 1, h(keys[i]), 0);
    auto mb = many.best(1000);
    bool ordered = mb.size() == 1000;
    for (std::size_t i = 0; ordered && i < mb.size(); ++i)
        ordered = mb[i].last == i;
    CHECK(ordered);
    // reset() starts over with the old memory: nothing of the previous fusion remains.
    f.reset(0, 1);
    f.add("A", 1, h("A"), 1);
    CHECK(f.size() == 1 && f.best(5)[0].score == 0.5 && f.best(5)[0].last == 0);
    // NaN sorts after every number (a NaN fusion constant gives NaN terms).
    RankFusion n(kNaN);
    n.add("a", 1, 1, 0);
    CHECK(std::isnan(n.best(1)[0].score));
}

void test_sha256() {
    using kx::cache::sha256;
    using kx::cache::sha256_portable;
    auto hex = [](const kx::cache::Digest& d) {
        char out[64];
        // to_hex writes exactly 64 characters with no terminator, so the string is built with an
        // explicit length.
        kx::cache::to_hex(d, out);
        return std::string(out, 64);
    };
    CHECK(hex(sha256("")) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    CHECK(hex(sha256("abc")) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CHECK(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) ==
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::string text;
    bool same = true;
    // Lengths 0 to 299 cover several block boundaries; for each of them the default sha256 has to
    // produce the same digest as sha256_portable.
    for (int len = 0; len < 300; ++len) {
        same = same && sha256(text) == sha256_portable(text);
        text.push_back(static_cast<char>(len * 31 + 7));
    }
    CHECK(same);
}

void test_embed_cache() {
    using kx::cache::EmbedCache;
    using kx::cache::sha256;
    EmbedCache c;
    auto A = sha256("A"), B = sha256("B"), C = sha256("C");
    // Storing a new key returns 0; storing over an existing key returns the value it replaces.
    CHECK(c.store(A, 1, 1.0) == 0 && c.store(B, 2, 2.0) == 0 && c.size() == 2);
    CHECK(c.find(A)->value == 1 && c.find(C) == nullptr);
    // At the cap, the smallest stamp goes, however often it was read.
    CHECK(c.evict_if_needed(3) == 0);
    // With two entries and a cap of 2, one entry is evicted and its value is returned: A, which
    // holds the smallest stamp (1.0).
    CHECK(c.evict_if_needed(2) == 1 && c.size() == 1 && !c.find(A));
    // Renewing a key keeps its place but takes the new stamp.
    c.store(A, 3, 3.0);
    // B is renewed with value 4 and the old value 2 is returned; B keeps its place ahead of the
    // re-added A, so the order reads 4, 3.
    CHECK(c.store(B, 4, 4.0) == 2);
    std::vector<std::uint64_t> values;
    c.for_each_in_order(
        [&](const auto&, const EmbedCache::Entry& e) { values.push_back(e.value); });
    CHECK((values == std::vector<std::uint64_t>{4, 3}));
    // A's stamp 3.0 is now smaller than B's 4.0, so A is evicted, returning value 3.
    CHECK(c.evict_if_needed(2) == 3);
    // Equal stamps: the first in insertion order goes.
    EmbedCache t;
    t.store(C, 5, 1.0);
    t.store(A, 6, 1.0);
    t.store(C, 7, 1.0);
    // All stamps are 1.0; C was inserted before A, and renewing C did not change its position, so
    // C (now holding 7) is evicted.
    CHECK(t.evict_if_needed(2) == 7 && t.find(A));
    // clear hands back the values that remain and leaves the cache empty.
    auto all = t.clear();
    CHECK(all.size() == 1 && all[0] == 6 && t.size() == 0);
}

} // namespace

// Every test runs even after a failure; the summary is printed and any failed check makes the exit
// status 1.
int main() {
    test_cosine_cases();
    test_search_ties_across_blocks();
    test_search_on_busy_cores();
    test_dot_is_address_independent();
    test_buffer();
    test_ranking();
    test_search();
    test_worker_pool();
    test_filter_walk();
    test_windows();
    test_rank_fusion();
    test_sha256();
    test_embed_cache();
    std::printf("%d passed, %d failed\n", g_checks - g_failed, g_failed);
    return g_failed ? 1 : 0;
}
