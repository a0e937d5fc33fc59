// The dot-product kernel, in two versions chosen once per process: fused multiply-add over
// 256-bit vectors where the processor has AVX2 and FMA, and plain multiply then add elsewhere.
// Both keep sixteen partial sums and add them up in the same fixed order; this file is built with
// -ffp-contract=off, so the compiler fuses nothing on its own and each version always rounds the
// same way. Scoring a range of entries runs inside the chosen version, with the product inlined,
// so a scan pays no call per entry.
#include "infrastructure/vector_stores/cosine.hpp"
#include "infrastructure/vector_stores/vector_buffer.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KX_FMA_KERNEL 1
#include <immintrin.h>
#endif

namespace kx::vector_stores {

namespace {

typedef double v4d __attribute__((vector_size(32)));

inline v4d load4(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Multiply then add, in portable vector code.
__attribute__((always_inline)) inline double dot_plain(const double* a, const double* b, size_t n) {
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

/// Scores of entries [lo, hi) of `buf` against the query; out[i - lo] for an entry the mask
/// keeps (every entry without a mask), other slots untouched.
template <double (*Dot)(const double*, const double*, size_t)>
__attribute__((always_inline)) inline void
score_entries(const double* q, size_t qlen, double qnorm, const VectorBuffer& buf, size_t lo,
              size_t hi, const uint8_t* mask, double* out) {
    const double* values = buf.values();
    for (size_t i = lo; i < hi; ++i) {
        if (mask && !mask[i]) continue;
        const size_t start = buf.start(i), len = buf.start(i + 1) - start;
        const double nb = buf.norm(i);
        out[i - lo] = (qnorm == 0.0 || nb == 0.0)
                          ? 0.0
                          : Dot(q, values + start, qlen < len ? qlen : len) / (qnorm * nb);
    }
}

#ifdef KX_FMA_KERNEL
#define KX_FMA_TARGET __attribute__((target("avx2,fma")))

KX_FMA_TARGET inline double dot_fused(const double* a, const double* b, size_t n) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
    }
    double tail = 0.0;
    for (; i < n; ++i)
        tail = __builtin_fma(a[i], b[i], tail);
    alignas(32) double s[4];
    _mm256_store_pd(s, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
    return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

KX_FMA_TARGET double dot_fused_call(const double* a, const double* b, size_t n) {
    return dot_fused(a, b, n);
}

KX_FMA_TARGET void score_fused(const double* q, size_t qlen, double qnorm, const VectorBuffer& buf,
                               size_t lo, size_t hi, const uint8_t* mask, double* out) {
    score_entries<dot_fused>(q, qlen, qnorm, buf, lo, hi, mask, out);
}

/// Whether this processor runs the fused version; asked once.
bool fused() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#else
constexpr bool fused() { return false; }
#endif

double dot_plain_call(const double* a, const double* b, size_t n) { return dot_plain(a, b, n); }

void score_plain(const double* q, size_t qlen, double qnorm, const VectorBuffer& buf, size_t lo,
                 size_t hi, const uint8_t* mask, double* out) {
    score_entries<dot_plain>(q, qlen, qnorm, buf, lo, hi, mask, out);
}

} // namespace

double dot(const double* a, const double* b, size_t n) {
#ifdef KX_FMA_KERNEL
    if (fused()) return dot_fused_call(a, b, n);
#endif
    return dot_plain_call(a, b, n);
}

double norm(const double* a, size_t n) { return std::sqrt(dot(a, a, n)); }

void score_range(const double* q, size_t qlen, double qnorm, const VectorBuffer& buf, size_t lo,
                 size_t hi, const uint8_t* mask, double* out) {
#ifdef KX_FMA_KERNEL
    if (fused()) return score_fused(q, qlen, qnorm, buf, lo, hi, mask, out);
#endif
    score_plain(q, qlen, qnorm, buf, lo, hi, mask, out);
}

} // namespace kx::vector_stores
