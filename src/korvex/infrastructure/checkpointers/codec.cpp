// Byte layer of the checkpoint encoding (see codec.hpp). No Python headers.
#include "infrastructure/checkpointers/codec.hpp"

#include <cstring>

namespace kx::checkpointers::codec {

// Writes the double's bit pattern as 8 bytes, least significant first, so Reader::f64 restores the
// same bits, NaN payloads included.
void Writer::f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    char out[8];
    for (int i = 0; i < 8; ++i)
        out[i] = char(uint8_t(bits >> (8 * i)));
    buf_.append(out, 8);
}

bool Reader::header() {
    if (remaining() < kHeaderSize) return false;
    // The version is the fourth header byte. On any mismatch the read position stays where it was.
    if (std::memcmp(p_, kMagic, sizeof(kMagic)) != 0 || uint8_t(p_[3]) != kVersion) return false;
    p_ += kHeaderSize;
    return true;
}

// Reads seven bits from each byte, lowest group first, until it reaches a byte without the high
// bit set.
bool Reader::varint(uint64_t& out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p_ == end_) return false;
        uint8_t b = uint8_t(*p_++);
        // At shift 63 only one of the 64 bits remains, so any byte above 1 would overflow.
        if (shift == 63 && b > 1) return false; // more than 64 bits
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            out = v;
            return true;
        }
    }
    return false;
}

bool Reader::f64(double& out) {
    if (remaining() < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(uint8_t(p_[i])) << (8 * i);
    p_ += 8;
    std::memcpy(&out, &bits, sizeof(out));
    return true;
}

// The length is checked against the bytes left before it is narrowed to size_t. The view points
// into the input, and nothing is copied.
bool Reader::run(std::string_view& out) {
    uint64_t n;
    if (!varint(n) || n > remaining()) return false;
    out = std::string_view(p_, size_t(n));
    p_ += n;
    return true;
}

} // namespace kx::checkpointers::codec
