// Window arithmetic of the text chunker, written so that no sum can overflow whatever the size:
// an end is computed only when it lies inside the text.
#include "infrastructure/chunkers/windows.hpp"

namespace kx::chunkers {

size_t window_count(size_t length, size_t size, size_t step) {
    if (length == 0) return 0;
    if (length <= size) return 1;
    size_t rest = length - size;
    return 1 + rest / step + (rest % step != 0);
}

std::vector<Window> cut_windows(size_t length, size_t size, size_t step) {
    std::vector<Window> out;
    out.reserve(window_count(length, size, step));
    size_t start = 0;
    while (start < length) {
        size_t end = (length - start <= size) ? length : start + size;
        out.push_back({start, end});
        if (end == length) break;
        start += step; // step <= size, so start stays below end < length
    }
    return out;
}

} // namespace kx::chunkers
