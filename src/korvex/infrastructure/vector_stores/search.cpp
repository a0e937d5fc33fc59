// The worker threads of a search. The entries are cut into blocks of about equal work
// (components scored); the calling thread and the workers take blocks from a shared counter
// until none is left, so a thread that the machine slows down holds the others up by one block
// at most. Each thread keeps its own best entries; they are merged after the join. Threads are
// started per search and joined before it returns; a search too small to gain from them runs on
// the calling thread alone.
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/cosine.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kx::vector_stores {

namespace {

/// Components one thread should at least score to be worth starting (2 MiB of doubles).
constexpr size_t kMinWorkPerThread = size_t(1) << 18;
/// Blocks per thread: enough to even out slow threads, few enough to keep blocks large.
constexpr size_t kBlocksPerThread = 8;

struct Plan {
    const VectorBuffer& buf;
    const SearchRequest& rq;
    double qnorm;
    bool keep_all;               ///< every candidate is returned: collect, do not select
    std::vector<size_t> bounds;  ///< block b is entries [bounds[b], bounds[b+1])
    std::atomic<size_t> next{0}; ///< the next block to take
};

struct Worker {
    std::vector<Scored> best;
    std::exception_ptr error;
};

void work(Plan& plan, Worker& out) {
    try {
        const VectorBuffer& buf = plan.buf;
        const SearchRequest& rq = plan.rq;
        const uint8_t* mask = rq.mask;
        const size_t blocks = plan.bounds.size() - 1;
        TopK top(plan.keep_all ? 0 : rq.limit);
        for (size_t b; (b = plan.next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            for (size_t i = plan.bounds[b], hi = plan.bounds[b + 1]; i < hi; ++i) {
                if (mask && !mask[i]) continue;
                Scored s{cosine(rq.query, rq.query_length, plan.qnorm, buf.data(i), buf.length(i),
                                buf.norm(i)),
                         i};
                if (plan.keep_all)
                    out.best.push_back(s);
                else
                    top.offer(s);
            }
        }
        if (!plan.keep_all) out.best = top.take_ranked();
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
    const size_t n = buf.size();
    if (n == 0 || rq.limit == 0) return {};

    size_t candidates = n;
    if (rq.mask)
        candidates = size_t(std::count_if(rq.mask, rq.mask + n, [](uint8_t f) { return f; }));
    Plan plan{buf, rq, norm(rq.query, rq.query_length), rq.limit >= candidates, {}};

    // Work is counted in components scored, plus one per entry so that empty vectors count.
    const size_t total = buf.value_count() + n;
    size_t threads = rq.max_threads ? rq.max_threads : available_processors();
    threads = std::min({threads, std::max<size_t>(1, total / kMinWorkPerThread), n});
    const size_t blocks = std::min(n, threads == 1 ? 1 : threads * kBlocksPerThread);
    plan.bounds.assign(blocks + 1, n);
    plan.bounds[0] = 0;
    for (size_t b = 1; b < blocks; ++b) { // first entry whose start (plus index) reaches b/blocks
        size_t target = total / blocks * b, lo = plan.bounds[b - 1], hi = n;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (buf.start(mid) + mid < target)
                lo = mid + 1;
            else
                hi = mid;
        }
        plan.bounds[b] = lo;
    }

    std::vector<Worker> results(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work, std::ref(plan), std::ref(results[t]));
        } catch (const std::system_error&) {
            break; // no more threads: the others take its blocks
        }
    }
    work(plan, results[0]);
    for (std::thread& w : workers)
        w.join();

    std::vector<Scored> merged;
    for (Worker& r : results) {
        if (r.error) std::rethrow_exception(r.error);
        merged.insert(merged.end(), r.best.begin(), r.best.end());
    }
    if (results.size() > 1 || plan.keep_all) rank(merged);
    if (merged.size() > rq.limit) merged.resize(rq.limit);
    return merged;
}

} // namespace kx::vector_stores
