// Cosine similarity in double precision, the scoring rule of the in-memory store:
// dot over the positions both vectors have, norms over each whole vector, 0.0 when either norm
// is 0. Sums use sixteen interleaved partial sums added in one fixed order, so a result depends
// only on the numbers, never on their address: equal vectors always score equal. Processors with
// fused multiply-add round each product into its sum once, others twice, so two such machines
// can differ in the last bits. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::vector_stores {

/// Sum of a[i] * b[i] for i in [0, n).
double dot(const double* a, const double* b, size_t n);

/// Square root of the sum of squares of a[0..n).
double norm(const double* a, size_t n);

class VectorBuffer;

/// Cosine of the query q (length qlen, norm qnorm) and each entry i in [lo, hi) of `buf` that
/// `mask` keeps (all of them when mask is null), into out[i - lo]; the same bits as `cosine`.
void score_range(const double* q, size_t qlen, double qnorm, const VectorBuffer& buf, size_t lo,
                 size_t hi, const uint8_t* mask, double* out);

/// Cosine of a (length na_len, norm na) and b (length nb_len, norm nb).
inline double cosine(const double* a, size_t na_len, double na, const double* b, size_t nb_len,
                     double nb) {
    if (na == 0.0) return 0.0;
    if (nb == 0.0) return 0.0;
    return dot(a, b, na_len < nb_len ? na_len : nb_len) / (na * nb);
}

} // namespace kx::vector_stores
