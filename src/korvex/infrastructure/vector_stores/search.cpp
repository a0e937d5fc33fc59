// Range splitting and the worker threads of a search. Threads are started per search and joined
// before it returns; a search small enough to gain nothing from them runs on the calling thread.
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/cosine.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kx::vs {

namespace {

/// Components one thread should at least score to be worth starting (2 MiB of doubles).
constexpr size_t kMinWorkPerThread = size_t(1) << 18;

struct RangeResult {
    std::vector<Scored> best;
    std::exception_ptr error;
};

void score_range(const VectorBuffer& buf, const SearchRequest& rq, double qnorm, size_t lo,
                 size_t hi, bool keep_all, RangeResult& out) {
    try {
        const uint8_t* mask = rq.mask;
        if (keep_all) {
            std::vector<Scored> all;
            all.reserve(hi - lo);
            for (size_t i = lo; i < hi; ++i) {
                if (mask && !mask[i]) continue;
                all.push_back({cosine(rq.query, rq.query_length, qnorm, buf.data(i), buf.length(i),
                                      buf.norm(i)),
                               i});
            }
            out.best = std::move(all);
        } else {
            TopK top(rq.limit);
            for (size_t i = lo; i < hi; ++i) {
                if (mask && !mask[i]) continue;
                top.offer({cosine(rq.query, rq.query_length, qnorm, buf.data(i), buf.length(i),
                                  buf.norm(i)),
                           i});
            }
            out.best = top.take_ranked();
        }
    } catch (...) {
        out.error = std::current_exception();
    }
}

} // namespace

unsigned available_processors() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

std::vector<Scored> search(const VectorBuffer& buf, const SearchRequest& rq) {
    size_t n = buf.size();
    if (n == 0 || rq.limit == 0) return {};
    double qnorm = norm(rq.query, rq.query_length);

    size_t candidates = n;
    if (rq.mask) candidates = size_t(std::count_if(rq.mask, rq.mask + n, [](uint8_t f) { return f; }));
    bool keep_all = rq.limit >= candidates;

    // Split by components scored (+1 per entry, so that empty vectors count), not by entries,
    // so that ranges cost alike.
    size_t total = buf.value_count() + n;
    unsigned threads = rq.max_threads ? rq.max_threads : available_processors();
    threads = unsigned(std::min<size_t>(threads, std::max<size_t>(1, total / kMinWorkPerThread)));
    threads = unsigned(std::min<size_t>(threads, n));

    std::vector<size_t> bounds(threads + 1, 0);
    bounds[threads] = n;
    for (unsigned t = 1; t < threads; ++t) {
        size_t target = total / threads * t;
        size_t lo = bounds[t - 1], hi = n;
        while (lo < hi) { // first entry whose start (plus index) reaches the target
            size_t mid = lo + (hi - lo) / 2;
            size_t at = buf.start(mid) + mid;
            if (at < target) lo = mid + 1;
            else hi = mid;
        }
        bounds[t] = lo;
    }

    std::vector<RangeResult> results(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    unsigned inline_from = 1; // ranges [inline_from, threads) not given to a thread run inline
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(score_range, std::cref(buf), std::cref(rq), qnorm, bounds[t],
                                 bounds[t + 1], keep_all, std::ref(results[t]));
            inline_from = t + 1;
        } catch (const std::system_error&) {
            break; // no more threads: score the rest here
        }
    }
    score_range(buf, rq, qnorm, bounds[0], bounds[1], keep_all, results[0]);
    for (unsigned t = inline_from; t < threads; ++t)
        score_range(buf, rq, qnorm, bounds[t], bounds[t + 1], keep_all, results[t]);
    for (std::thread& w : workers) w.join();

    std::vector<Scored> merged;
    for (RangeResult& r : results) {
        if (r.error) std::rethrow_exception(r.error);
        merged.insert(merged.end(), r.best.begin(), r.best.end());
    }
    if (threads > 1 || keep_all) rank(merged);
    if (merged.size() > rq.limit) merged.resize(rq.limit);
    return merged;
}

} // namespace kx::vs
