// Small helpers every module stands on: raising the library's errors from C++, importing an
// outside client on first use, run ids and the monotonic clock. Everything that touches Python
// objects runs with the GIL held.
#pragma once

#include "runtime/lifetime.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kx {
namespace nb = nanobind;

/// Raises `cls(message)` as a Python exception (throws nb::python_error).
[[noreturn]] void raise(PyObject* cls, std::string_view message);

/// Builds `cls(message)` without raising it, for `Err(...)` values. `message` is UTF-8; lone
/// surrogates written by to_text come back as they were.
nb::object make_error(PyObject* cls, std::string_view message);

/// Imports an outside client library on first use. When it is missing, raises
/// ImportError("Install '<package>' to use <user>.") chained to the original error.
nb::module_ require_module(const char* module, const char* package, const char* user);

/// A random version-4 UUID in its 36-character lowercase form, from the OS's randomness.
std::string uuid4();

/// `n` bytes of the OS's randomness, from the same pool as uuid4(), under one lock.
void random_bytes(unsigned char* out, size_t n);

/// Random bytes for callers that hold the GIL, without a lock: a ChaCha8 keystream keyed from
/// the OS's randomness (keyed anew in a forked child and after every 64 MiB), which only such
/// callers use.
void random_bytes_gil(unsigned char* out, size_t n);

/// The version-4 UUID made from 16 bytes of random_bytes(), as a new str in its 36-character
/// lowercase form, written straight into the string.
nb::object uuid4_text(const unsigned char* random16);

/// Milliseconds on the monotonic clock, as a double.
double monotonic_ms();

/// `str(obj)` as UTF-8 (lone surrogates escaped, never throws for str subclasses).
std::string to_text(nb::handle obj);

/// Interned string constant; the reference is kept for the life of the process.
PyObject* intern(const char* s);

} // namespace kx
