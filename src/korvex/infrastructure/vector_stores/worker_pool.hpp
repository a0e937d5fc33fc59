// A process-wide pool of helper threads for work cut into independent blocks (a search's scoring
// ranges). The calling thread always takes part and never waits for a helper that is not
// running. The blocks are dealt out in lanes, one contiguous run of blocks per thread: the
// caller takes lane 0 and each helper the lane of its own number, so a thread scores the same
// rows search after search and finds them still in its caches. A thread that has drained its own
// lane takes what is left in the others, helpers that arrive after the last block is taken find
// nothing to do, and a block that a helper took but has not finished shortly after
// the caller ran out of blocks is run again by the caller into a second result slot. So a job
// costs about what one thread costs on a machine whose cores are busy, and a late helper may
// still be finishing its block after the caller returned: jobs are shared (shared_ptr) and own
// everything their blocks read. Plain C++, no Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kx::vector_stores {

/// Work of `blocks()` independent blocks, for run_blocks. Each block is run once into slot 0 by
/// the thread that takes it first, and maybe once more into slot 1 by the caller, when the helper
/// that took it is late; after run_blocks returns, slot(b) says which result of block b to use.
class BlockJob {
  public:
    explicit BlockJob(size_t blocks);
    virtual ~BlockJob() = default;
    BlockJob(const BlockJob&) = delete;
    BlockJob& operator=(const BlockJob&) = delete;

    size_t blocks() const { return blocks_; }
    /// After run_blocks returned: the slot (0 or 1) that holds block b's result.
    int slot(size_t b) const { return redone_[b]; }

    /// Runs block b into result slot `slot` on thread `worker`: 0 for the caller, else the
    /// helper's own number, 1 to pool_helpers(), so that a job may keep state per thread. May
    /// run beside other blocks and beside the same block in the other slot. May throw: a
    /// helper's failure leaves the block to the caller, the caller's own propagates from
    /// run_blocks.
    virtual void run(size_t b, int slot, size_t worker) = 0;

  private:
    friend class Pool;
    /// Helper number `helper` (1-based) takes blocks until none is left, its own lane first;
    /// true when it ran at least one.
    bool help(size_t helper);
    /// The caller's part: takes blocks, lane 0 first, then runs again those whose helper is late.
    void lead();
    /// Deals the blocks out in `count` lanes of nearly equal length; before the job is announced.
    void deal(size_t count);
    /// The next block for the thread whose own lane is `home`, or blocks() when none is left.
    /// `drained` counts the lanes, from `home` on, that this thread found empty (starts at 0).
    size_t take(size_t home, size_t& drained);

    /// One lane: blocks [next, end) are still to be handed out.
    struct alignas(64) Lane {
        std::atomic<size_t> next{0};
        size_t end = 0;
    };

    const size_t blocks_;
    std::unique_ptr<Lane[]> lanes_; ///< written before the job is announced
    size_t lane_count_ = 0;
    alignas(64) std::atomic<long> seats_{0};  ///< helpers that may still join
    uint64_t ticket_ = 0; ///< the pool's number for this job, written before it is announced
    /// done_[b] is set (release) once slot 0 of block b holds its result.
    std::unique_ptr<std::atomic<uint8_t>[]> done_;
    /// Written by the caller only: 1 where the caller ran the block again into slot 1.
    std::vector<uint8_t> redone_;
};

/// Runs every block of `job` on the calling thread and on up to `helpers` threads of the pool,
/// and returns once each block's result (see BlockJob::slot) is visible to the caller. When
/// another job holds the pool, or `helpers` is 0, the caller runs every block alone.
void run_blocks(const std::shared_ptr<BlockJob>& job, size_t helpers);

/// Helper threads of the process's pool: one fewer than the processors the process may run on.
/// Starts the pool when first asked (and again in a forked child).
size_t pool_helpers();

/// Processors this process may run on.
unsigned available_processors();

} // namespace kx::vector_stores
