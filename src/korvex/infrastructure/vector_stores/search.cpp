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

    /// Hands every selected entry of [lo, hi) that does not score below `floor` to `keep`.
    /// Scores come from the kernel a stretch of entries at a time.
    template <class Keep> void each(size_t lo, size_t hi, double floor, Keep&& keep) const {
        const uint8_t* mask = rq.mask.empty() ? nullptr : rq.mask.data();
        const double* q = rq.query.data();
        const size_t qlen = rq.query.size();
        constexpr size_t kStretch = 64;
        double scores[kStretch];
        for (size_t from = lo; from < hi; from += kStretch) {
            const size_t to = std::min(hi, from + kStretch);
            score_range(q, qlen, qnorm, *buf, from, to, mask, scores);
            for (size_t i = from; i < to; ++i) {
                if (mask && !mask[i]) continue;
                const double s = scores[i - from];
                if (!(s < floor)) keep(Scored{s, i});
            }
        }
    }
};

/// A search cut into blocks. Each block keeps its best `limit` entries (all of its selected
/// entries when keep_all): slot 0 in one array the job made beforehand, room for each block side
/// by side; slot 1, which only the caller writes, in vectors of its own made when needed.
///
/// `bar` is shared by the threads: a score that `limit` real entries reach. The best `limit` of
/// the whole search then reach it too, so an entry scoring below the bar cannot make the cut and
/// a block passes it over. Each thread keeps the best `limit` of the entries its blocks kept and
/// raises the bar to the worst of them. Which entries a block keeps then depends on timing, but
/// the best `limit` of the whole search do not: each is among what its block keeps.
struct SearchJob final : BlockJob {
    SearchJob(Scan scan_, std::vector<size_t> bounds_, size_t limit_, size_t workers)
        : BlockJob(bounds_.size() - 1), scan(std::move(scan_)), bounds(std::move(bounds_)),
          limit(limit_), at(blocks() + 1, 0), counts(blocks(), 0) {
        for (size_t b = 0; b < blocks(); ++b) {
            const size_t entries = bounds[b + 1] - bounds[b];
            at[b + 1] = at[b] + (scan.keep_all ? entries : std::min(limit, entries));
        }
        kept.reset(new Scored[std::max<size_t>(1, at[blocks()])]);
        if (!scan.keep_all) {
            running.reserve(workers);
            for (size_t w = 0; w < workers; ++w)
                running.emplace_back(limit);
        }
    }

    void run(size_t b, int slot, size_t worker) override {
        const size_t lo = bounds[b], hi = bounds[b + 1];
        Scored* out = kept.get() + at[b];
        if (slot == 1) {
            if (redone.empty()) redone.resize(blocks());
            redone[b].resize(at[b + 1] - at[b]);
            out = redone[b].data();
        }
        size_t count = 0;
        if (scan.keep_all) {
            scan.each(lo, hi, -std::numeric_limits<double>::infinity(),
                      [&](const Scored& s) { out[count++] = s; });
        } else {
            TopK top(limit, out);
            scan.each(lo, hi, bar.load(std::memory_order_relaxed),
                      [&](const Scored& s) { top.offer(s); });
            count = top.size();
            if (worker < running.size()) raise(running[worker].top, out, count);
        }
        if (slot == 0)
            counts[b] = count;
        else
            redone[b].resize(count);
    }

    /// Block b's kept entries, from the slot that holds its result.
    std::pair<const Scored*, size_t> result(size_t b) const {
        const int s = slot(b);
        if (s == 0) return {kept.get() + at[b], counts[b]};
        return {redone[b].data(), redone[b].size()};
    }

    /// After run_blocks, when no block was run again: offers each thread's selection to `top`
    /// and returns true. Each holds the best `limit` of the entries its blocks kept, so together
    /// they hold the best `limit` of the search, each entry once; and every block finished in
    /// its first run, so no thread writes them any more. False, having offered nothing, when a
    /// block was run again: its late first run may still be adding to its thread's selection.
    bool merge_running(TopK& top) const {
        if (running.empty()) return false;
        for (size_t b = 0; b < blocks(); ++b)
            if (slot(b) != 0) return false;
        // nothing below the bar can make the cut (see above)
        const double floor = bar.load(std::memory_order_relaxed);
        for (const Running& r : running)
            for (size_t i = 0; i < r.top.size(); ++i)
                if (!(r.top.at(i).score < floor)) top.offer(r.top.at(i));
        return true;
    }

    const Scan scan;
    const std::vector<size_t> bounds; ///< block b is entries [bounds[b], bounds[b+1])
    const size_t limit;
    std::atomic<double> bar{-std::numeric_limits<double>::infinity()};

  private:
    /// Offers a finished block's entries to its thread's selection and raises the bar to the
    /// selection's worst once it holds `limit` entries (each a distinct entry: a thread runs a
    /// block once).
    void raise(TopK& mine, const Scored* entries, size_t count) {
        for (size_t i = 0; i < count; ++i)
            mine.offer(entries[i]);
        if (!mine.full() || !std::isfinite(mine.worst().score)) return;
        const double reached = mine.worst().score;
        double seen = bar.load(std::memory_order_relaxed);
        while (seen < reached &&
               !bar.compare_exchange_weak(seen, reached, std::memory_order_relaxed)) {
        }
    }

    /// One thread's selection, on a cache line of its own.
    struct alignas(64) Running {
        explicit Running(size_t limit) : top(limit) {}
        TopK top;
    };

    std::vector<size_t> at;             ///< block b's room in `kept`: [at[b], at[b+1])
    std::unique_ptr<Scored[]> kept;     ///< slot 0 of every block
    std::vector<size_t> counts;         ///< entries block b kept in slot 0
    /// Slot 1 of block b; made when the caller first runs a block again (only it writes them).
    std::vector<std::vector<Scored>> redone;
    std::vector<Running> running;       ///< per thread (see BlockJob::run), unless keep_all
};

/// The first entry at or after `lo` whose start (plus its index) reaches `target`.
size_t entry_at(const VectorBuffer& buf, size_t target, size_t lo) {
    size_t hi = buf.size();
    // entries mostly share one length: where that length puts the target is usually the answer
    const size_t total = buf.value_count() + hi;
    const size_t guess = size_t(((unsigned __int128)target * hi + total - 1) / total);
    auto reaches = [&](size_t i) { return buf.start(i) + i >= target; };
    if (guess >= lo && guess <= hi && reaches(guess) && (guess == lo || !reaches(guess - 1)))
        return guess;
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
    const double everything = -std::numeric_limits<double>::infinity();
    if (plan.threads == 1) {
        if (scan.keep_all) {
            merged.reserve(candidates);
            scan.each(0, n, everything, [&](const Scored& s) { merged.push_back(s); });
        } else {
            TopK top(limit);
            scan.each(0, n, everything, [&](const Scored& s) { top.offer(s); });
            merged = top.take();
        }
    } else {
        const size_t blocks = std::min(n, (total + plan.block_work - 1) / plan.block_work);
        std::vector<size_t> bounds(blocks + 1, n);
        bounds[0] = 0;
        const size_t common = buf.common_length();
        for (size_t b = 1; b < blocks; ++b) {
            const size_t target = total / blocks * b;
            // with one length, entry i starts at i * (length + 1) in units of work
            bounds[b] = common != SIZE_MAX ? std::min(n, (target + common) / (common + 1))
                                           : entry_at(buf, target, bounds[b - 1]);
        }
        auto job = std::make_shared<SearchJob>(std::move(scan), std::move(bounds), limit,
                                               pool_helpers() + 1);
        run_blocks(job, plan.threads - 1);
        if (job->scan.keep_all) {
            merged.reserve(candidates);
            for (size_t b = 0; b < blocks; ++b) {
                const auto [part, count] = job->result(b);
                merged.insert(merged.end(), part, part + count);
            }
        } else {
            TopK top(limit);
            if (!job->merge_running(top)) {
                for (size_t b = 0; b < blocks; ++b) {
                    const auto [part, count] = job->result(b);
                    for (size_t i = 0; i < count; ++i)
                        top.offer(part[i]);
                }
            }
            merged = top.take();
        }
    }
    rank(merged);
    if (merged.size() > limit) merged.resize(limit);
    return merged;
}

} // namespace kx::vector_stores
