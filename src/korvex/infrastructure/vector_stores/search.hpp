// Brute-force search over a VectorBuffer: the cosine of the query with every selected entry,
// then the best entries in the order of top_k.hpp. Large searches cut the entries into blocks
// scored by the calling thread and the process's pool of helpers (worker_pool.hpp), each block
// keeping its own best entries, merged at the end; the result is the same as one pass, bit for
// bit, whatever the number of threads. Plain C++, no Python: callers release the GIL.
#pragma once

#include "infrastructure/vector_stores/top_k.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kx::vector_stores {

struct SearchRequest {
    std::vector<double> query;
    std::vector<uint8_t> mask; ///< one flag per entry, entries flagged 0 are skipped; empty: all
    size_t limit = 0;          ///< how many entries to return at most
    unsigned max_threads = 0;  ///< 0: one per available processor
    /// Components a thread should at least score for the search to use it; 0: the default.
    size_t min_work_per_thread = 0;
};

/// The `limit` best of the selected entries, best first. The search holds `buffer` until every
/// thread that read it is done, which may be after it returned.
std::vector<Scored> search(std::shared_ptr<const VectorBuffer> buffer, SearchRequest request);

/// How a job of `work` units over `entries` entries is cut: the threads worth using (1: the
/// caller alone) and the work per block.
struct BlockPlan {
    size_t threads = 1;
    size_t block_work = 0;
};
BlockPlan plan_blocks(size_t work, size_t entries, unsigned max_threads,
                      size_t min_work_per_thread);

} // namespace kx::vector_stores
