// The dot-product kernel. Built twice through function multiversioning (AVX2 and the baseline
// instruction set), chosen when the library loads; both clones compute the same partial sums in
// the same order (no fused multiply-add: this file is built with -ffp-contract=off), so they
// return bit-identical results.
#include "infrastructure/vector_stores/cosine.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KX_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#elif defined(__x86_64__) && defined(__clang__) && __clang_major__ >= 14
#define KX_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define KX_MULTIVERSION
#endif

namespace kx::vector_stores {

namespace {
typedef double v4d __attribute__((vector_size(32)));

inline v4d load4(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
} // namespace

KX_MULTIVERSION double dot(const double* a, const double* b, size_t n) {
    v4d s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 += load4(a + i) * load4(b + i);
        s1 += load4(a + i + 4) * load4(b + i + 4);
        s2 += load4(a + i + 8) * load4(b + i + 8);
        s3 += load4(a + i + 12) * load4(b + i + 12);
    }
    double tail = 0.0;
    for (; i < n; ++i)
        tail += a[i] * b[i];
    v4d s = (s0 + s1) + (s2 + s3);
    return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

double norm(const double* a, size_t n) { return std::sqrt(dot(a, a, n)); }

} // namespace kx::vector_stores
