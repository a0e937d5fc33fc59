// SHA-256 (FIPS 180-4): a portable compression loop and one over the x86 SHA extensions, chosen
// once at run time.
#include "infrastructure/cache/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// This is defined only on x86 targets, where the accelerated loop is compiled. Whether that loop
// runs is still decided by the CPU check in pick.
#define KX_SHA_NI 1
#endif

namespace kx::cache {
namespace {

// Aligned to 16 bytes because the accelerated loop reads four constants at a time with an aligned
// load.
alignas(16) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Callers pass rotation counts from 2 to 25, so neither shift reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds n whole 64-byte blocks at p into the eight-word state s in place; when n is 0, s is left
// unchanged.
void blocks_portable(std::uint32_t s[8], const std::uint8_t* p, std::size_t n) {
    for (; n; --n, p += 64) {
        std::uint32_t w[64];
        // Bytes are read as big-endian 32-bit words, so the result does not depend on host byte
        // order.
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t)p[4 * i] << 24 | (std::uint32_t)p[4 * i + 1] << 16 |
                   (std::uint32_t)p[4 * i + 2] << 8 | (std::uint32_t)p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6],
                      h = s[7];
        // All arithmetic wraps modulo 2^32 through unsigned overflow.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               K[i] + w[i];
            std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding each block's result onto the incoming state chains every block to the ones before
        // it.
        s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
    }
}

#ifdef KX_SHA_NI
// The target attribute allows the SHA intrinsics without building the whole file for those
// extensions. It must be reached only through pick, which checks the CPU first.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ni(std::uint32_t s[8],
                                                                const std::uint8_t* p,
                                                                std::size_t n) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction takes the state as two registers, ABEF and CDGH, so s is repacked into
    // that layout here and unpacked after the last block.
    __m128i tmp = _mm_loadu_si128((const __m128i*)&s[0]);
    __m128i state1 = _mm_loadu_si128((const __m128i*)&s[4]);
    tmp = _mm_shuffle_epi32(tmp, 0xB1);            // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);      // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);   // CDGH
    for (; n; --n, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        // Each of the 16 passes covers four rounds. w is a ring of four vectors holding the last
        // 16 schedule words, indexed by g modulo 4.
        for (int g = 0; g < 16; ++g) {
            __m128i cur;
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * g)), mask);
            } else {
                // W[t-16] + s0(W[t-15]) + W[t-7], then + s1(W[t-2]).
                __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
            }
            w[g & 3] = cur;
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128((const __m128i*)&K[4 * g]));
            // Each rnds2 call performs two rounds. The shuffle moves the upper two words of msg
            // into the low half for the second pair.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);         // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);      // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);   // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);      // ABEF
    _mm_storeu_si128((__m128i*)&s[0], state0);
    _mm_storeu_si128((__m128i*)&s[4], state1);
}
#endif

using Blocks = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

Blocks pick() {
#ifdef KX_SHA_NI
    // Fills in the CPU feature data, so the checks below are valid even if pick runs during static
    // initialization.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
        __builtin_cpu_supports("ssse3"))
        return blocks_sha_ni;
#endif
    return blocks_portable;
}

// Whole blocks are hashed straight from the input, and the remainder is padded in tail. Example:
// 100 bytes give one full block, a rest of 36 and a 64-byte tail; 56 bytes give a rest of 56, and
// since 56 + 9 > 64 the tail is 128 bytes.
Digest finish(Blocks blocks, std::string_view data) {
    std::uint32_t s[8];
    std::memcpy(s, kInit, sizeof s);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t full = data.size() / 64;
    if (full) blocks(s, p, full);
    // Zero-filled and sized for two blocks, because the 0x80 byte plus the 8-byte length may not
    // fit after the remainder in a single block.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - full * 64;
    std::memcpy(tail, p + full * 64, rest);
    tail[rest] = 0x80;
    const std::size_t tail_len = rest + 9 <= 64 ? 64 : 128;
    // The length in bits is stored big-endian in the last eight bytes of the tail; for 3 bytes of
    // input it is 24.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    blocks(s, tail, tail_len / 64);
    Digest d;
    for (int i = 0; i < 8; ++i) {
        d[4 * i] = static_cast<std::uint8_t>(s[i] >> 24);
        d[4 * i + 1] = static_cast<std::uint8_t>(s[i] >> 16);
        d[4 * i + 2] = static_cast<std::uint8_t>(s[i] >> 8);
        d[4 * i + 3] = static_cast<std::uint8_t>(s[i]);
    }
    return d;
}

} // namespace

Digest sha256(std::string_view data) {
    // The choice is made once, on the first call; initialization of a function-local static is
    // thread-safe.
    static const Blocks blocks = pick();
    return finish(blocks, data);
}

// Always uses the portable loop, so its output can be compared with sha256 on the same input.
Digest sha256_portable(std::string_view data) { return finish(blocks_portable, data); }

// Writes exactly 64 characters and no terminator, so out must hold at least 64 bytes.
void to_hex(const Digest& d, char out[64]) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < d.size(); ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
}

} // namespace kx::cache
