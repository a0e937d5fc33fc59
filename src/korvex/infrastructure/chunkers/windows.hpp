// The text chunker's windows: over a text of `length` characters, windows of `size` characters
// whose starts lie `step` apart, the last window being the first one that reaches the end of the
// text (a shorter one when the text runs out). No window is empty; an empty text has none.
// Plain C++, no Python: lengths and offsets are in whatever unit the caller counts (the chunker
// counts code points).
#pragma once

#include <cstddef>
#include <vector>

namespace kx::chunkers {

struct Window {
    size_t start;
    size_t end; ///< exclusive
};

/// Number of windows: 0 for an empty text, 1 when it fits in one window, otherwise
/// 1 + ceil((length - size) / step). `size` and `step` are at least 1.
size_t window_count(size_t length, size_t size, size_t step);

/// Every window, in ascending order of start.
std::vector<Window> cut_windows(size_t length, size_t size, size_t step);

} // namespace kx::chunkers
