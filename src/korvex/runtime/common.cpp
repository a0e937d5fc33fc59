// Helpers of common.hpp. Run ids come from a block of OS randomness refilled on demand and
// dropped in a forked child, so parent and child never share ids.
#include "runtime/common.hpp"

#include <sys/random.h>
#include <pthread.h>

#include <array>
#include <chrono>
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

/// Randomness for run ids; guarded by mutex_, dropped by the fork handler in the child.
struct RandomPool {
    std::array<unsigned char, 4096> buf;
    size_t pos = sizeof(buf); ///< next unread byte; == size means empty
    std::mutex mutex_;

    RandomPool() { pthread_atfork(nullptr, nullptr, [] { pool().pos = sizeof(pool().buf); }); }

    static RandomPool& pool() {
        static auto* p = new RandomPool();
        return *p;
    }

    void take(unsigned char* out, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pos + n > buf.size()) {
            size_t filled = 0;
            while (filled < buf.size()) {
                ssize_t r = getrandom(buf.data() + filled, buf.size() - filled, 0);
                if (r > 0) filled += size_t(r);
            }
            pos = 0;
        }
        std::memcpy(out, buf.data() + pos, n);
        pos += n;
    }
};

} // namespace

std::string uuid4() {
    unsigned char b[16];
    RandomPool::pool().take(b, 16);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static const char* hex = "0123456789abcdef";
    std::string s(36, '-');
    size_t j = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++j;
        s[j++] = hex[b[i] >> 4];
        s[j++] = hex[b[i] & 15];
    }
    return s;
}

double monotonic_ms() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double, std::milli>(now).count();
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
