// A process-wide pool of helper threads for work cut into independent blocks (a search's scoring
// ranges). The calling thread always takes part and never waits for a helper that is not
// running: blocks are handed out from a shared counter, helpers that arrive after the last block
// is taken find nothing to do, and a block that a helper took but has not finished shortly after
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

    /// Runs block b into result slot `slot`; may run on any thread, beside other blocks and
    /// beside the same block in the other slot. May throw: a helper's failure leaves the block
    /// to the caller, the caller's own propagates from run_blocks.
    virtual void run(size_t b, int slot) = 0;

  private:
    friend class Pool;
    /// Takes blocks from the counter until none is left; true when it ran at least one.
    bool help();
    /// The caller's part: takes blocks, then runs again those whose helper is late.
    void lead();

    const size_t blocks_;
    alignas(64) std::atomic<size_t> next_{0}; ///< the next block to hand out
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
