// Scoring and selection of a search. A search large enough to gain from threads is cut into
// blocks of about equal work (components scored, plus one per entry so that empty vectors count)
// and run through run_blocks; each block keeps its own best entries in its result slot, and the
// caller merges the slots. A block's entries are scored the same way whoever runs it, and the
// ranking is a strict total order, so the merged result never depends on the threads.
#include "infrastructure/vector_stores/search.hpp"
#include "infrastructure/vector_stores/cosine.hpp"
#include "infrastructure/vector_stores/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace kx::vector_stores {

namespace {

/// Work one thread should at least do to be worth a helper (1 MiB of doubles): waking a sleeping
/// thread costs some microseconds, scoring this many some hundreds.
constexpr size_t kMinWorkPerThread = size_t(1) << 17;
/// The least work of a block (128 KiB of doubles): a few microseconds, so that taking a block
/// and merging its result stay small beside it, and a late helper holds little.
constexpr size_t kMinBlockWork = size_t(1) << 14;
/// Blocks per thread at most: enough to even out threads that run slow or start late.
constexpr size_t kBlocksPerThread = 32;

/// What every block of one search reads; owned by the search's job.
struct Scan {
    std::shared_ptr<const VectorBuffer> buf;
    SearchRequest rq;
    double qnorm = 0.0;
    bool keep_all = false; ///< every candidate is returned: collect, do not select

    /// Scores entries [lo, hi) into `out`: all of them when keep_all, else the best `limit`.
    /// Scores come from the kernel a stretch of entries at a time, then meet the selection.
    /// `bar`, when given, is shared by the blocks of one search: the best score that some
    /// finished block's worst kept entry reached. That block holds `limit` entries ranking
    /// at least as high, so an entry scoring below the bar cannot make the cut and is passed
    /// over. Which entries a block keeps then depends on timing, but the best `limit` of the
    /// whole search do not: they are always among what the blocks keep.
    void score(size_t lo, size_t hi, std::vector<Scored>& out,
               std::atomic<double>* bar = nullptr) const {
        const uint8_t* mask = rq.mask.empty() ? nullptr : rq.mask.data();
        const double* q = rq.query.data();
        const size_t qlen = rq.query.size();
        constexpr size_t kStretch = 64;
        double scores[kStretch];
        const double floor =
            bar ? bar->load(std::memory_order_relaxed) : -std::numeric_limits<double>::infinity();
        TopK top(keep_all ? 0 : rq.limit);
        for (size_t from = lo; from < hi; from += kStretch) {
            const size_t to = std::min(hi, from + kStretch);
            score_range(q, qlen, qnorm, *buf, from, to, mask, scores);
            for (size_t i = from; i < to; ++i) {
                if (mask && !mask[i]) continue;
                const double s = scores[i - from];
                if (keep_all)
                    out.push_back({s, i});
                else if (!(s < floor))
                    top.offer({s, i});
            }
        }
        if (keep_all) return;
        if (bar && top.full() && std::isfinite(top.worst().score)) {
            const double reached = top.worst().score;
            double seen = bar->load(std::memory_order_relaxed);
            while (seen < reached &&
                   !bar->compare_exchange_weak(seen, reached, std::memory_order_relaxed)) {
            }
        }
        out = top.take();
    }
};

struct SearchJob final : BlockJob {
    SearchJob(Scan scan, std::vector<size_t> bounds)
        : BlockJob(bounds.size() - 1), scan(std::move(scan)),
          bounds(std::move(bounds)), results{std::vector<std::vector<Scored>>(blocks()),
                                             std::vector<std::vector<Scored>>(blocks())} {}

    void run(size_t b, int slot) override {
        scan.score(bounds[b], bounds[b + 1], results[slot][b], &bar);
    }

    const Scan scan;
    const std::vector<size_t> bounds; ///< block b is entries [bounds[b], bounds[b+1])
    std::atomic<double> bar{-std::numeric_limits<double>::infinity()}; ///< see Scan::score
    /// results[s][b]: block b's entries from slot s (see BlockJob::slot).
    std::vector<std::vector<Scored>> results[2];
};

/// The first entry at or after `lo` whose start (plus its index) reaches `target`.
size_t entry_at(const VectorBuffer& buf, size_t target, size_t lo) {
    size_t hi = buf.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (buf.start(mid) + mid < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

} // namespace

BlockPlan plan_blocks(size_t work, size_t entries, unsigned max_threads,
                      size_t min_work_per_thread) {
    BlockPlan plan;
    const size_t min_work = min_work_per_thread ? min_work_per_thread : kMinWorkPerThread;
    size_t threads = std::min(std::max<size_t>(1, work / min_work), std::max<size_t>(1, entries));
    if (max_threads) threads = std::min<size_t>(threads, max_threads);
    if (threads > 1) threads = std::min(threads, pool_helpers() + 1);
    plan.threads = threads;
    plan.block_work = threads == 1 ? work
                                   : std::max({size_t(1), std::min(kMinBlockWork, min_work),
                                               work / (threads * kBlocksPerThread)});
    return plan;
}

std::vector<Scored> search(std::shared_ptr<const VectorBuffer> buffer, SearchRequest request) {
    const VectorBuffer& buf = *buffer;
    const size_t n = buf.size();
    if (n == 0 || request.limit == 0) return {};

    size_t candidates = n;
    if (!request.mask.empty())
        candidates = size_t(std::count_if(request.mask.begin(), request.mask.end(),
                                          [](uint8_t f) { return f != 0; }));
    Scan scan;
    scan.qnorm = norm(request.query.data(), request.query.size());
    scan.keep_all = request.limit >= candidates;
    const size_t limit = request.limit;
    const size_t total = buf.value_count() + n;
    const BlockPlan plan = plan_blocks(total, n, request.max_threads, request.min_work_per_thread);
    scan.buf = std::move(buffer);
    scan.rq = std::move(request);

    std::vector<Scored> merged;
    if (plan.threads == 1) {
        scan.score(0, n, merged);
    } else {
        const size_t blocks = std::min(n, (total + plan.block_work - 1) / plan.block_work);
        std::vector<size_t> bounds(blocks + 1, n);
        bounds[0] = 0;
        for (size_t b = 1; b < blocks; ++b)
            bounds[b] = entry_at(buf, total / blocks * b, bounds[b - 1]);
        auto job = std::make_shared<SearchJob>(std::move(scan), std::move(bounds));
        run_blocks(job, plan.threads - 1);
        if (job->scan.keep_all) {
            for (size_t b = 0; b < blocks; ++b) {
                const auto& part = job->results[job->slot(b)][b];
                merged.insert(merged.end(), part.begin(), part.end());
            }
        } else {
            TopK top(limit);
            for (size_t b = 0; b < blocks; ++b)
                for (const Scored& s : job->results[job->slot(b)][b])
                    top.offer(s);
            merged = top.take();
        }
    }
    rank(merged);
    if (merged.size() > limit) merged.resize(limit);
    return merged;
}

} // namespace kx::vector_stores
