// Helpers of common.hpp. Run ids come from a block of OS randomness refilled on demand and
// dropped in a forked child, so parent and child never share ids.
#include "runtime/common.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace kx {

void raise(PyObject* cls, std::string_view message) {
    nb::object exc = make_error(cls, message);
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

nb::object make_error(PyObject* cls, std::string_view message) {
    // surrogatepass: a text made with to_text from a str holding lone surrogates comes back whole
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "surrogatepass"));
    if (!text.is_valid()) throw nb::python_error();
    return nb::borrow(cls)(text);
}

nb::module_ require_module(const char* module, const char* package, const char* user) {
    try {
        return nb::module_::import_(module);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string msg = std::string("Install '") + package + "' to use " + user + ".";
        nb::object exc = nb::borrow(PyExc_ImportError)(nb::str(msg.c_str()));
        nb::object cause = nb::borrow(e.value());
        PyException_SetCause(exc.ptr(), cause.release().ptr());
        PyErr_SetObject(PyExc_ImportError, exc.ptr());
        throw nb::python_error();
    }
}

namespace {

/// A buffer of the OS's randomness, refilled when used up.
struct RandomBuffer {
    std::array<unsigned char, 4096> buf;
    size_t pos = sizeof(buf); ///< next unread byte; == size means empty

    void take(unsigned char* out, size_t n) {
        while (n) {
            if (pos == buf.size()) {
                size_t filled = 0;
                while (filled < buf.size()) {
                    ssize_t r = getrandom(buf.data() + filled, buf.size() - filled, 0);
                    if (r > 0) filled += size_t(r);
                }
                pos = 0;
            }
            size_t part = std::min(n, buf.size() - pos);
            std::memcpy(out, buf.data() + pos, part);
            pos += part;
            out += part;
            n -= part;
        }
    }
};

/// A ChaCha8 keystream keyed from the OS's randomness: the OS's own generator costs a system
/// call of several microseconds per 4 KiB here, far more than a graph run. The key is drawn anew
/// after a fork (in the child) and after every 2^20 blocks (64 MiB).
struct ChaChaStream {
    static constexpr uint32_t REKEY_BLOCKS = 1u << 20;
    uint32_t key[8] = {};
    uint64_t counter = 0;
    uint32_t blocks = REKEY_BLOCKS; ///< blocks made with the key; REKEY_BLOCKS: no usable key
    unsigned char buf[256];
    size_t pos = sizeof(buf); ///< next unread byte; == size means empty

    static uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void rekey() {
        auto* k = reinterpret_cast<unsigned char*>(key);
        size_t filled = 0;
        while (filled < sizeof(key)) {
            ssize_t r = getrandom(k + filled, sizeof(key) - filled, 0);
            if (r > 0) filled += size_t(r);
        }
        counter = 0;
        blocks = 0;
    }

    void block(unsigned char* out) {
        uint32_t in[16] = {0x61707865,
                           0x3320646e,
                           0x79622d32,
                           0x6b206574,
                           key[0],
                           key[1],
                           key[2],
                           key[3],
                           key[4],
                           key[5],
                           key[6],
                           key[7],
                           uint32_t(counter),
                           uint32_t(counter >> 32),
                           0,
                           0};
        uint32_t x[16];
        std::memcpy(x, in, sizeof(x));
        for (int round = 0; round < 8; round += 2) {
            auto qr = [&x](int a, int b, int c, int d) {
                x[a] += x[b];
                x[d] = rotl(x[d] ^ x[a], 16);
                x[c] += x[d];
                x[b] = rotl(x[b] ^ x[c], 12);
                x[a] += x[b];
                x[d] = rotl(x[d] ^ x[a], 8);
                x[c] += x[d];
                x[b] = rotl(x[b] ^ x[c], 7);
            };
            qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
            qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
        }
        for (int i = 0; i < 16; ++i) {
            uint32_t v = x[i] + in[i];
            unsigned char le[4] = {(unsigned char)v, (unsigned char)(v >> 8),
                                   (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
            std::memcpy(out + 4 * i, le, 4);
        }
        ++counter;
        ++blocks;
    }

    void take(unsigned char* out, size_t n) {
        while (n) {
            if (pos == sizeof(buf)) {
                for (size_t b = 0; b < sizeof(buf); b += 64) {
                    if (blocks >= REKEY_BLOCKS) rekey();
                    block(buf + b);
                }
                pos = 0;
            }
            size_t part = std::min(n, sizeof(buf) - pos);
            std::memcpy(out, buf + pos, part);
            std::memset(buf + pos, 0, part); // what was handed out is not kept
            pos += part;
            out += part;
            n -= part;
        }
    }
};

/// Randomness for ids: the OS's, in a buffer guarded by mutex_; and a keystream guarded by the
/// GIL (for callers that hold it anyway). The fork handler drops both in the child.
struct RandomPool {
    RandomBuffer locked;
    std::mutex mutex_;
    ChaChaStream gil;

    RandomPool() {
        pthread_atfork(nullptr, nullptr, [] {
            pool().locked.pos = sizeof(pool().locked.buf);
            pool().gil.pos = sizeof(pool().gil.buf);
            pool().gil.blocks = ChaChaStream::REKEY_BLOCKS;
        });
    }

    static RandomPool& pool() {
        static auto* p = new RandomPool();
        return *p;
    }

    void take(unsigned char* out, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        locked.take(out, n);
    }
};

/// The two lowercase hex digits of every byte value, in memory order.
struct HexPairs {
    char pair[256][2];
    constexpr HexPairs() : pair() {
        constexpr char hex[] = "0123456789abcdef";
        for (int v = 0; v < 256; ++v) {
            pair[v][0] = hex[v >> 4];
            pair[v][1] = hex[v & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

/// The 36 characters of the version-4 UUID made from 16 random bytes (version and variant bits
/// are set here).
void write_uuid4(const unsigned char* random16, char* out) {
    static constexpr unsigned char at[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                             19, 21, 24, 26, 28, 30, 32, 34};
    unsigned char b[16];
    std::memcpy(b, random16, 16);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    for (int i = 0; i < 16; ++i)
        std::memcpy(out + at[i], kHexPairs.pair[b[i]], 2);
    out[8] = out[13] = out[18] = out[23] = '-';
}

} // namespace

std::string uuid4() {
    unsigned char b[16];
    RandomPool::pool().take(b, 16);
    std::string s(36, '-');
    write_uuid4(b, s.data());
    return s;
}

void random_bytes(unsigned char* out, size_t n) { RandomPool::pool().take(out, n); }

void random_bytes_gil(unsigned char* out, size_t n) { RandomPool::pool().gil.take(out, n); }

nb::object uuid4_text(const unsigned char* random16) {
    PyObject* s = PyUnicode_New(36, 127);
    if (!s) throw nb::python_error();
    write_uuid4(random16, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)));
    return nb::steal(s);
}

double monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

std::string to_text(nb::handle obj) {
    nb::str s = nb::str(obj);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return std::string(p, size_t(n));
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

} // namespace kx

#include "runtime/class_ref.hpp"
#include "runtime/module_table.hpp"

PyObject* kx::ClassRef::load() const {
    if (kx::released()) {
        PyErr_Format(PyExc_RuntimeError,
                     "the classes of %s are gone: the interpreter is finalising", module);
        throw nb::python_error();
    }
    kx::import(module);
    if (!slot) {
        PyErr_Format(PyExc_RuntimeError, "module %s did not define its classes", module);
        throw nb::python_error();
    }
    return slot;
}
