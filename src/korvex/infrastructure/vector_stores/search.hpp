// Brute-force search over a VectorBuffer: the cosine of the query with every selected entry,
// then the best entries in the order of top_k.hpp. Large searches split the entries into
// contiguous ranges scored on the calling thread and the process's pool of worker threads, each
// keeping its own best entries, merged at the end; the result is the same as one pass. Plain
// C++, no Python: callers release the GIL.
#pragma once

#include "infrastructure/vector_stores/top_k.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx::vector_stores {

struct SearchRequest {
    const double* query = nullptr; ///< query components
    size_t query_length = 0;
    const uint8_t* mask = nullptr; ///< one flag per entry, entries flagged 0 are skipped; null: all
    size_t limit = 0;              ///< how many entries to return at most
    unsigned max_threads = 0;      ///< 0: one per available processor
    /// Components a thread should at least score for the search to use it; 0: the default.
    size_t min_work_per_thread = 0;
};

/// The `limit` best of the selected entries, best first.
std::vector<Scored> search(const VectorBuffer& buffer, const SearchRequest& request);

/// Processors this process may run on.
unsigned available_processors();

} // namespace kx::vector_stores
