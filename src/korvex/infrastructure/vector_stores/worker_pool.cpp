// The pool behind run_blocks. Its helpers are started when a job first needs them, one fewer
// than the processors the process may run on (the caller is the other one), and live as long as
// the process (never joined, so exit never waits for them). A forked child has none of its
// parent's threads: it forgets the parent's pool and starts its own on its first job.
//
// A job is announced by bumping a generation counter. Between jobs a helper that did some work
// watches the counter for a short while (jobs come in bursts, and waking a sleeping thread takes
// long on a busy machine), then sleeps on it (a futex on Linux), so one wake call reaches every
// sleeper. A helper that found nothing left to do sleeps at once: the jobs do not need it.
// One job at a time uses the pool; a job that finds it taken runs on its caller alone.
#include "infrastructure/vector_stores/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace kx::vector_stores {

namespace {

/// How long a helper that did some work watches for the next job before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);
/// The least time the caller waits for the blocks that helpers hold before running them itself:
/// running a block again costs the caller that block's work, and a search whose block was run
/// again merges every block's result rather than one selection per thread.
constexpr auto kMinGrace = std::chrono::microseconds(20);
/// How long the caller waits, after the last block, for helpers to drop their hold on the job.
constexpr auto kLetGo = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Sleeps while `word` holds `seen` (may return early).
void wait_on(std::atomic<uint32_t>& word, uint32_t seen) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
#else
    word.wait(seen);
#endif
}

/// Wakes up to `count` threads sleeping in wait_on(word).
void wake(std::atomic<uint32_t>& word, size_t count) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
            int(std::min<size_t>(count, INT_MAX)), nullptr, nullptr, 0);
#else
    (void)count;
    word.notify_all();
#endif
}

/// A lock held for a few instructions (copying a shared_ptr).
class SpinLock {
  public:
    void lock() {
        for (unsigned spin = 1; flag_.exchange(true, std::memory_order_acquire); ++spin) {
            while (flag_.load(std::memory_order_relaxed)) {
                cpu_relax();
                if (++spin % 1024 == 0) std::this_thread::yield();
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> flag_{false};
};

} // namespace

BlockJob::BlockJob(size_t blocks)
    : blocks_(blocks), done_(new std::atomic<uint8_t>[blocks]), redone_(blocks, 0) {
    for (size_t b = 0; b < blocks; ++b)
        done_[b].store(0, std::memory_order_relaxed);
    deal(1);
}

void BlockJob::deal(size_t count) {
    count = std::max<size_t>(1, std::min(count, std::max<size_t>(1, blocks_)));
    lanes_.reset(new Lane[count]);
    lane_count_ = count;
    for (size_t l = 0; l < count; ++l) {
        lanes_[l].next.store(blocks_ * l / count, std::memory_order_relaxed);
        lanes_[l].end = blocks_ * (l + 1) / count;
    }
}

size_t BlockJob::take(size_t home, size_t& drained) {
    for (; drained < lane_count_; ++drained) {
        Lane& lane = lanes_[(home + drained) % lane_count_];
        // looking first keeps threads from writing to a drained lane's line
        if (lane.next.load(std::memory_order_relaxed) >= lane.end) continue;
        const size_t b = lane.next.fetch_add(1, std::memory_order_relaxed);
        if (b < lane.end) return b;
    }
    return blocks_;
}

bool BlockJob::help(size_t helper) {
    bool ran = false;
    const size_t home = lane_count_ > 1 ? (helper - 1) % (lane_count_ - 1) + 1 : 0;
    size_t drained = 0;
    try {
        for (size_t b; (b = take(home, drained)) < blocks_;) {
            run(b, 0, helper);
            done_[b].store(1, std::memory_order_release);
            ran = true;
        }
    } catch (...) {
        // the block stays open: the caller runs it again and reports its own failure, if any
    }
    return ran;
}

void BlockJob::lead() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    size_t mine = 0, drained = 0;
    for (size_t b; (b = take(0, drained)) < blocks_; ++mine) {
        run(b, 0, 0);
        done_[b].store(1, std::memory_order_release);
    }
    // Every block is taken. Helpers that are running finish theirs within about one block's
    // time; give them twice that, then run the blocks still open here.
    const auto now = Clock::now();
    const Clock::duration grace =
        std::max<Clock::duration>(kMinGrace, mine ? (now - start) * 2 / long(mine) : kWatch);
    size_t open = 0;
    for (unsigned spin = 0;; ++spin) {
        while (open < blocks_ && done_[open].load(std::memory_order_acquire))
            ++open;
        if (open == blocks_) return;
        if (spin % 16 == 0 && Clock::now() - now > grace) break;
        cpu_relax();
    }
    for (size_t b = open; b < blocks_; ++b) {
        if (done_[b].load(std::memory_order_acquire)) continue;
        run(b, 1, 0);
        redone_[b] = 1;
    }
}

/// The helper threads of this process. Created once per process (and once more in a forked
/// child); never destroyed, so that no thread is joined at exit.
class Pool {
  public:
    static Pool& get();

    size_t helpers() const { return threads_; }

    /// Runs `job` with up to `want` helpers; false, having run nothing, when another job holds
    /// the pool.
    bool run(const std::shared_ptr<BlockJob>& job, size_t want);
    /// Runs `job` on the calling thread alone.
    static void alone(BlockJob& job) { job.lead(); }

  private:
    Pool();
    /// The loop of helper number `helper` (1-based): its lane in each job it joins.
    void serve(size_t helper);
    std::shared_ptr<BlockJob> current();

    alignas(64) std::atomic<uint32_t> generation_{0}; ///< bumped once per job announced
    alignas(64) std::atomic<size_t> sleeping_{0};     ///< helpers in wait_on(generation_)
    std::atomic<bool> busy_{false};                   ///< a caller holds the pool
    SpinLock job_lock_;                               ///< guards job_
    std::shared_ptr<BlockJob> job_;                   ///< the job being served, or null
    size_t threads_ = 0;                              ///< helpers started (fixed once started)
    uint64_t tickets_ = 0; ///< jobs announced so far (written by the caller holding busy_)
};

namespace {

Pool* the_pool = nullptr;
std::mutex pool_mu; ///< guards the_pool's creation

#if defined(__unix__) || defined(__APPLE__)
/// In a forked child the pool's threads are gone and its locks may be held by one of them: the
/// child forgets the parent's pool (its memory stays allocated) and starts its own when needed.
void forget_pool_in_child() {
    the_pool = nullptr;
    new (&pool_mu) std::mutex();
}
#endif

} // namespace

Pool& Pool::get() {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (!the_pool) {
#if defined(__unix__) || defined(__APPLE__)
        static bool registered = (pthread_atfork(nullptr, nullptr, forget_pool_in_child), true);
        (void)registered;
#endif
        the_pool = new Pool();
    }
    return *the_pool;
}

Pool::Pool() {
    const size_t want = available_processors() - 1;
    for (size_t t = 0; t < want; ++t) {
        try {
            std::thread(&Pool::serve, this, t + 1).detach();
            ++threads_;
        } catch (const std::system_error&) {
            break; // no more threads: the ones started serve
        }
    }
}

std::shared_ptr<BlockJob> Pool::current() {
    std::lock_guard<SpinLock> lock(job_lock_);
    return job_;
}

void Pool::serve(size_t helper) {
    uint32_t seen = generation_.load(std::memory_order_acquire);
    uint64_t served = 0; ///< ticket of the last job this helper looked at
    bool watch = false;
    for (;;) {
        if (watch) {
            const auto until = std::chrono::steady_clock::now() + kWatch;
            for (unsigned spin = 1; generation_.load(std::memory_order_acquire) == seen; ++spin) {
                cpu_relax();
                if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
            }
        }
        while (generation_.load(std::memory_order_seq_cst) == seen) {
            sleeping_.fetch_add(1, std::memory_order_seq_cst);
            wait_on(generation_, seen);
            sleeping_.fetch_sub(1, std::memory_order_relaxed);
        }
        seen = generation_.load(std::memory_order_acquire);
        watch = false;
        std::shared_ptr<BlockJob> job = current();
        // a job announced after `seen` may be served already: it takes each helper once
        if (!job || job->ticket_ == served) continue;
        served = job->ticket_;
        if (job->seats_.fetch_sub(1, std::memory_order_relaxed) <= 0) continue;
        watch = job->help(helper);
    }
}

bool Pool::run(const std::shared_ptr<BlockJob>& job, size_t want) {
    want = std::min(want, threads_);
    if (want == 0 || busy_.exchange(true, std::memory_order_acquire)) return false;
    // the caller's own references (a job passed as a shared_ptr of its own class comes as a
    // converted copy): helpers have let go of the job once the count is back to this
    const long own = job.use_count();
    job->seats_.store(long(want), std::memory_order_relaxed);
    job->deal(want + 1);
    job->ticket_ = ++tickets_;
    {
        std::lock_guard<SpinLock> lock(job_lock_);
        job_ = job;
    }
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) wake(generation_, want);
    struct Retract {
        Pool& pool;
        ~Retract() {
            std::shared_ptr<BlockJob> old;
            {
                std::lock_guard<SpinLock> lock(pool.job_lock_);
                old.swap(pool.job_); // released outside the lock
            }
            pool.busy_.store(false, std::memory_order_release);
        }
    };
    {
        Retract retract{*this};
        job->lead();
    }
    // Helpers that are running let go of the job within moments: wait a little for them, so that
    // a write right after the job seldom finds what the job read still shared (and copies it).
    const auto until = std::chrono::steady_clock::now() + kLetGo;
    for (unsigned spin = 0; job.use_count() > own; ++spin) {
        cpu_relax();
        if (spin % 16 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    return true;
}

void run_blocks(const std::shared_ptr<BlockJob>& job, size_t helpers) {
    if (helpers && Pool::get().run(job, helpers)) return;
    Pool::alone(*job);
}

size_t pool_helpers() { return Pool::get().helpers(); }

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

} // namespace kx::vector_stores
