// The byte layer of the checkpoint encoding: tags, varints, fixed-width floats and length-prefixed
// byte runs, written into a growing buffer and read back with every read bounds-checked. Plain
// C++ (no Python headers): what a value means is decided by encoding.cpp, which walks the Python
// objects. A Reader never reads past its end and never trusts a length: a count that cannot fit
// in the bytes left fails before anything is allocated.
//
// Layout of a checkpoint: the 4-byte header "KXC" + version, then one tagged value. Every value
// starts with one Tag byte; containers carry a varint count, then their items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::checkpointers::codec {

inline constexpr char kMagic[3] = {'K', 'X', 'C'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 4;
/// Deepest nesting of containers and records that is written or read.
inline constexpr int kMaxDepth = 500;

enum class Tag : uint8_t {
    None = 0,
    False = 1,
    True = 2,
    Int = 3,       ///< zigzag varint, the value fits in 64 bits
    BigInt = 4,    ///< varint length, then the two's-complement bytes, little-endian
    Float = 5,     ///< 8 bytes, IEEE 754 binary64, little-endian
    Str = 6,       ///< varint length, then UTF-8 (lone surrogates kept, as "surrogatepass")
    Bytes = 7,     ///< varint length, then the bytes
    List = 8,      ///< varint count, then the items
    Tuple = 9,     ///< varint count, then the items
    Dict = 10,     ///< varint count, then key and value of each entry, in insertion order
    Record = 11,   ///< varint record kind, varint field count, then the fields in order
    Class = 12,    ///< a class by reference: module text, qualified name text (raw, untagged)
    Enum = 13,     ///< a class reference, then the member's name text (raw)
    Error = 14,    ///< a class reference, then its args as a tagged tuple
    Set = 15,      ///< varint count, then the items
    FrozenSet = 16,
    Model = 17,    ///< a class reference, then tagged values: field dict, fields-set list,
                   ///< extra (dict or None), private (dict or None)
    Value = 18,    ///< a standard-library value: varint kind (ValueKind), then its text (raw)
};
inline constexpr uint8_t kLastTag = uint8_t(Tag::Value);

/// The standard-library value types a checkpoint carries, by number (stored: append only).
/// Each is written as the text its type reads back: ISO 8601 for the datetime types (naive or
/// with a fixed UTC offset), "days:seconds:microseconds" for timedelta, str() for the others.
enum class ValueKind : uint8_t { Date = 0, DateTime = 1, Time = 2, TimeDelta = 3, Decimal = 4, Uuid = 5 };
inline constexpr uint8_t kValueKinds = 6;

/// Growing output buffer.
class Writer {
  public:
    Writer() { buf_.reserve(1024); }
    void header() {
        buf_.append(kMagic, sizeof(kMagic));
        buf_.push_back(char(kVersion));
    }
    void tag(Tag t) { buf_.push_back(char(t)); }
    void varint(uint64_t v) {
        char tmp[10];
        size_t n = 0;
        while (v >= 0x80) {
            tmp[n++] = char(uint8_t(v) | 0x80);
            v >>= 7;
        }
        tmp[n++] = char(v);
        buf_.append(tmp, n);
    }
    void zigzag(int64_t v) { varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
    void f64(double d);
    void run(const char* p, size_t n) { // length-prefixed bytes
        varint(n);
        buf_.append(p, n);
    }
    const std::string& bytes() const { return buf_; }

  private:
    std::string buf_; ///< owned by the one encode call that made this writer
};

/// Bounds-checked reader over bytes it does not own (they must outlive it).
class Reader {
  public:
    Reader(const char* p, size_t n) : begin_(p), p_(p), end_(p + n) {}

    /// Checks the header; false when it is missing or of another version.
    bool header();
    bool peek(uint8_t& out) const {
        if (p_ == end_) return false;
        out = uint8_t(*p_);
        return true;
    }
    bool tag(uint8_t& out) {
        if (p_ == end_) return false;
        out = uint8_t(*p_++);
        return true;
    }
    bool varint(uint64_t& out);
    bool zigzag(int64_t& out) {
        uint64_t u;
        if (!varint(u)) return false;
        out = int64_t(u >> 1) ^ -int64_t(u & 1);
        return true;
    }
    bool f64(double& out);
    /// A length-prefixed byte run, pointing into the input.
    bool run(std::string_view& out);
    /// A count of items of at least one byte each: fails when it exceeds the bytes left.
    bool count(uint64_t& out) { return varint(out) && out <= remaining(); }

    size_t remaining() const { return size_t(end_ - p_); }
    size_t offset() const { return size_t(p_ - begin_); }
    bool at_end() const { return p_ == end_; }

  private:
    const char* begin_;
    const char* p_; ///< next unread byte, begin_ <= p_ <= end_
    const char* end_;
};

} // namespace kx::checkpointers::codec
