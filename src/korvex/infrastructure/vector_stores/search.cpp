// The worker threads of a search. A search large enough to gain from threads cuts the entries
// into blocks of about equal work (components scored) and asks the process's pool for helpers;
// the calling thread and every helper that arrives in time take blocks from a shared counter
// until none is left. The caller never waits for a helper that has not started, only for one
// that holds a block, so on a machine whose cores are busy a search costs about what one thread
// costs. Each thread keeps its own best entries; they are merged at the end.
//
// The pool lives with the process: its threads are started when a search first needs them, one
// fewer than the processors the process may run on (the caller is the other one). Between
// searches a thread watches for the next one for a short while (searches often come in bursts,
// and waking a sleeping thread takes long on a busy machine), then sleeps. A forked child has none of its parent's threads; its first search starts a
// pool of its own. One search at a time uses the pool; a search that finds it busy runs on its
// calling thread alone, which is also what a machine running several searches at once should do.
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/cosine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace kx::vector_stores {

namespace {

/// Components one thread should at least score to be worth waking (1 MiB of doubles): waking a
/// sleeping thread costs some microseconds, scoring this many some hundreds.
constexpr size_t kMinWorkPerThread = size_t(1) << 17;
/// Blocks per thread: enough to even out slow threads, few enough to keep blocks large.
constexpr size_t kBlocksPerThread = 8;
/// How long a helper watches for the next search before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct Worker {
    std::vector<Scored> best;
    std::exception_ptr error;
};

struct Plan {
    const VectorBuffer& buf;
    const SearchRequest& rq;
    double qnorm;
    bool keep_all;               ///< every candidate is returned: collect, do not select
    std::vector<size_t> bounds;  ///< block b is entries [bounds[b], bounds[b+1])
    std::atomic<size_t> next{0}; ///< the next block to take
    std::vector<Worker> results; ///< one per thread that may take part
    std::atomic<size_t> slots{0}; ///< results handed out so far
    size_t helping = 0;           ///< pool threads working on the plan (guarded by the pool)
    bool closed = false;          ///< no pool thread may join any more (guarded by the pool)
};

/// Scores blocks of `plan` until none is left, into the next free result slot.
void work(Plan& plan) {
    Worker& out = plan.results[plan.slots.fetch_add(1, std::memory_order_relaxed)];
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

/// Sleeping threads that help the search in progress. Created once per process (and once more
/// in a forked child); never destroyed, so that no thread is joined at exit.
class Pool {
  public:
    /// The pool of this process, created on first call.
    static Pool& get();

    /// Threads that may help a search besides its caller.
    size_t helpers() const { return threads_; }

    /// Runs work(plan) on the calling thread and on up to `want` helpers that are free, and
    /// returns once every helper that took part is done. False, having run nothing: another
    /// search holds the pool.
    bool run(Plan& plan, size_t want);

  private:
    explicit Pool(size_t threads);
    void serve();

    std::mutex mu_;
    std::condition_variable wake_;  ///< sleeping helpers wait here for a plan
    std::condition_variable done_;  ///< callers wait here for the helpers of their plan
    Plan* plan_ = nullptr;          ///< the plan being served, or null
    std::atomic<size_t> wanted_{0}; ///< helpers the plan may still take (written under mu_)
    size_t sleeping_ = 0;           ///< helpers waiting on wake_
    size_t threads_ = 0;               ///< helpers started
};

Pool* the_pool = nullptr;
std::mutex pool_mu; ///< guards the_pool's creation

#if defined(__unix__) || defined(__APPLE__)
/// In a forked child the pool's threads are gone and its lock may be held by one of them: the
/// child forgets the parent's pool (its memory stays allocated) and starts its own when needed.
void forget_pool_in_child() {
    the_pool = nullptr;
    new (&pool_mu) std::mutex();
}
#endif

Pool& Pool::get() {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (!the_pool) {
#if defined(__unix__) || defined(__APPLE__)
        static bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
        (void)registered;
#endif
        the_pool = new Pool(available_processors() - 1);
    }
    return *the_pool;
}

Pool::Pool(size_t threads) {
    for (size_t t = 0; t < threads; ++t) {
        try {
            std::thread(&Pool::serve, this).detach();
            ++threads_;
        } catch (const std::system_error&) {
            break; // no more threads: the ones started serve
        }
    }
}

void Pool::serve() {
    for (;;) {
        // watch for a plan for a while, then sleep until one comes
        auto until = std::chrono::steady_clock::now() + kWatch;
        for (unsigned spin = 1; wanted_.load(std::memory_order_relaxed) == 0; ++spin) {
            cpu_relax();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        std::unique_lock<std::mutex> lock(mu_);
        if (wanted_.load(std::memory_order_relaxed) == 0) {
            ++sleeping_;
            wake_.wait(lock, [this] { return wanted_.load(std::memory_order_relaxed) > 0; });
            --sleeping_;
        }
        wanted_.fetch_sub(1, std::memory_order_relaxed);
        Plan* plan = plan_;
        ++plan->helping;
        lock.unlock();
        work(*plan);
        lock.lock();
        // the caller may be gone as soon as it sees its plan closed and no helper left
        if (--plan->helping == 0 && plan->closed) done_.notify_all();
    }
}

bool Pool::run(Plan& plan, size_t want) {
    size_t sleeping;
    want = std::min(want, threads_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (plan_) return false;
        plan_ = &plan;
        wanted_.store(want, std::memory_order_relaxed);
        sleeping = sleeping_;
    }
    for (size_t i = 0; i < want && i < sleeping; ++i)
        wake_.notify_one();
    work(plan);
    std::unique_lock<std::mutex> lock(mu_);
    wanted_.store(0, std::memory_order_relaxed); // helpers that come from now on find nothing
    plan_ = nullptr;
    plan.closed = true;
    done_.wait(lock, [&plan] { return plan.helping == 0; });
    return true;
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
    const size_t min_work = rq.min_work_per_thread ? rq.min_work_per_thread : kMinWorkPerThread;
    size_t threads = std::min(std::max<size_t>(1, total / min_work), n);
    if (rq.max_threads) threads = std::min<size_t>(threads, rq.max_threads);
    Pool* pool = nullptr;
    if (threads > 1) {
        pool = &Pool::get();
        threads = std::min(threads, pool->helpers() + 1);
    }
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

    plan.results.resize(threads);
    if (threads == 1 || !pool->run(plan, threads - 1)) work(plan);

    std::vector<Scored> merged;
    size_t used = plan.slots.load();
    for (size_t t = 0; t < used; ++t) {
        Worker& r = plan.results[t];
        if (r.error) std::rethrow_exception(r.error);
        merged.insert(merged.end(), r.best.begin(), r.best.end());
    }
    if (used > 1 || plan.keep_all) rank(merged);
    if (merged.size() > rq.limit) merged.resize(rq.limit);
    return merged;
}

} // namespace kx::vector_stores
