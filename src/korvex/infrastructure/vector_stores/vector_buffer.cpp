// Page-mapped growth of the vector buffer. On Linux the components live in an anonymous mapping
// that mremap grows (moving pages, never copying them) and shrinks after large deletes; elsewhere
// realloc does the same job less well.
#include "infrastructure/vector_stores/vector_buffer.hpp"
#include "infrastructure/vector_stores/cosine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#define KX_USE_MREMAP 1
#endif

namespace kx::vector_stores {

namespace {

size_t page_doubles() {
#if KX_USE_MREMAP
    static const size_t page = size_t(sysconf(_SC_PAGESIZE)) / sizeof(double);
    return page;
#else
    return 512;
#endif
}

/// Moves the block at p (old_cap doubles, nullptr when none) to a block of new_cap doubles
/// keeping its first min(old, new) doubles; new_cap == 0 frees it. Throws std::bad_alloc.
double* remap(double* p, size_t old_cap, size_t new_cap) {
#if KX_USE_MREMAP
    if (new_cap == 0) {
        if (p) munmap(p, old_cap * sizeof(double));
        return nullptr;
    }
    void* q;
    if (!p)
        q = mmap(nullptr, new_cap * sizeof(double), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        q = mremap(p, old_cap * sizeof(double), new_cap * sizeof(double), MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Large buffers are read end to end by every search: huge pages spare the TLB misses.
    if (new_cap * sizeof(double) >= (size_t(4) << 20))
        madvise(q, new_cap * sizeof(double), MADV_HUGEPAGE);
#endif
    return static_cast<double*>(q);
#else
    (void)old_cap;
    if (new_cap == 0) {
        std::free(p);
        return nullptr;
    }
    void* q = std::realloc(p, new_cap * sizeof(double));
    if (!q) throw std::bad_alloc();
    return static_cast<double*>(q);
#endif
}

size_t round_to_pages(size_t doubles) {
    size_t page = page_doubles();
    return (doubles + page - 1) / page * page;
}

} // namespace

VectorBuffer::VectorBuffer() = default;

VectorBuffer::~VectorBuffer() { remap(values_, capacity_, 0); }

VectorBuffer::VectorBuffer(const VectorBuffer& other)
    : starts_(other.starts_), norms_(other.norms_), common_length_(other.common_length_) {
    size_t used = other.value_count();
    if (used) {
        values_ = remap(nullptr, 0, round_to_pages(used));
        capacity_ = round_to_pages(used);
        std::memcpy(values_, other.values_, used * sizeof(double));
    }
}

void VectorBuffer::reserve_values(size_t total) {
    if (total <= capacity_) return;
    // Doubling costs only address space: untouched pages are never resident.
    size_t want = std::max(total, capacity_ * 2);
    want = round_to_pages(std::max<size_t>(want, page_doubles()));
    values_ = remap(values_, capacity_, want);
    capacity_ = want;
}

double* VectorBuffer::begin_vector(size_t count) {
    size_t used = value_count();
    if (count > SIZE_MAX / sizeof(double) - used) throw std::bad_alloc();
    reserve_values(used + count);
    // room in the side tables first, so commit() cannot fail half-way
    if (starts_.size() == starts_.capacity()) starts_.reserve(starts_.size() * 2);
    if (norms_.size() == norms_.capacity()) norms_.reserve(norms_.size() * 2 + 1);
    return values_ + used;
}

void VectorBuffer::commit(size_t count) {
    size_t used = value_count();
    norms_.push_back(kx::vector_stores::norm(values_ + used, count));
    starts_.push_back(used + count);
    if (norms_.size() == 1)
        common_length_ = count;
    else if (common_length_ != count)
        common_length_ = SIZE_MAX;
}

void VectorBuffer::append(const double* v, size_t n) {
    double* out = begin_vector(n);
    if (n) std::memcpy(out, v, n * sizeof(double));
    commit(n);
}

void VectorBuffer::truncate(size_t n) {
    if (n >= size()) return;
    starts_.resize(n + 1);
    norms_.resize(n);
    recompute_common_length();
}

void VectorBuffer::retain(const std::vector<uint8_t>& keep) {
    size_t n = size();
    size_t out = 0;   // vectors kept so far
    size_t write = 0; // components kept so far
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        size_t start = starts_[i], len = starts_[i + 1] - start;
        if (write != start && len)
            std::memmove(values_ + write, values_ + start, len * sizeof(double));
        norms_[out] = norms_[i];
        starts_[out] = write;
        write += len;
        ++out;
    }
    starts_[out] = write;
    starts_.resize(out + 1);
    norms_.resize(out);
    recompute_common_length();
    // give memory back once most of it is unused
    size_t need = round_to_pages(write);
    if (capacity_ > 4 * page_doubles() && need < capacity_ / 2) {
        values_ = remap(values_, capacity_, need);
        capacity_ = need;
    }
}

void VectorBuffer::recompute_common_length() {
    size_t n = size();
    common_length_ = n ? length(0) : 0;
    for (size_t i = 1; i < n && common_length_ != SIZE_MAX; ++i)
        if (length(i) != common_length_) common_length_ = SIZE_MAX;
}

size_t VectorBuffer::reserved_bytes() const {
    return capacity_ * sizeof(double) + starts_.capacity() * sizeof(size_t) +
           norms_.capacity() * sizeof(double);
}

} // namespace kx::vector_stores
