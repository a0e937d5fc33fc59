// The one place where a failure becomes a value. An adapter awaits an outside call through
// kx::attempt() and gets its value or the ordinary error it raised; a synchronous body catches
// with `catch (...) { return kx::port_err(cls, kx::caught()); }`. Ordinary errors are Python
// Exceptions and C++ exceptions alike (std::bad_alloc becomes MemoryError, other C++ exceptions
// the Python error nanobind would raise for them); cancellation, KeyboardInterrupt, SystemExit
// and every other BaseException always pass through unchanged. GIL held throughout.
//
//   kx::Outcome hits = co_await kx::attempt(kx::call_method(client, KX_ID(search), q));
//   if (!hits) co_return kx::port_err(kx::errors::VectorStoreError, hits);
//   co_return kx::ok(*hits);
//
// A call that raises before returning its awaitable is caught too when the call itself is
// handed to attempt() as a callable: kx::attempt([&] { return kx::call(fn, x); }) (named first,
// as a lambda may not be written inside a co_await expression).
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace kx {
namespace nb = nanobind;

/// What awaiting (or calling) something gave: its value, or the ordinary error it raised.
struct Outcome {
    nb::object value; ///< the result; valid unless `error` is
    nb::object error; ///< the exception object of an ordinary failure, else invalid

    explicit operator bool() const noexcept { return !error.is_valid(); }
    nb::object& operator*() noexcept { return value; }
    nb::object* operator->() noexcept { return &value; }
};

/// Inside a catch block: the exception in flight as a Python exception object when it is an
/// ordinary error; rethrows cancellation and every other BaseException.
nb::object caught();

/// Awaits a Python awaitable: its value or its ordinary error.
Task<Outcome> attempt(nb::object awaitable);

/// Awaits a C++ task: its value or its ordinary error.
Task<Outcome> attempt(Task<nb::object> task);

/// Calls `fn` (returning an awaitable, or a value with `await_result` false): a failure of the
/// call itself is captured like a failure of the awaitable.
template <class F>
    requires std::is_invocable_v<F&>
Task<Outcome> attempt(F fn, bool await_result = true) {
    Outcome out;
    nb::object pending;
    try {
        pending = nb::object(fn());
    } catch (...) {
        out.error = caught();
    }
    if (out.error.is_valid()) co_return out;
    if (!await_result) {
        out.value = std::move(pending);
        co_return out;
    }
    co_return co_await attempt(std::move(pending));
}

/// Runs `fn()` now: its value or its ordinary error.
template <class F> Outcome capture(F&& fn) {
    Outcome out;
    try {
        out.value = nb::object(fn());
    } catch (...) {
        out.error = caught();
    }
    return out;
}

/// Raises `error`, an exception object from caught() or a failed Outcome, again as it is (its
/// traceback kept), as nb::python_error.
[[noreturn]] void raise_caught(nb::handle error);

/// `cls(text)` raised as the port's error with `cause` as its __cause__.
[[noreturn]] void raise_port_error(PyObject* cls, nb::handle cause);

/// Err(cls(str(failure))): the port's Err carrying the text of a caught error.
nb::object port_err(PyObject* cls, nb::handle failure);
/// Err(cls(str(outcome.error))).
nb::object port_err(PyObject* cls, const Outcome& failed);
/// Err(cls(text)).
nb::object port_err(PyObject* cls, std::string_view text);

} // namespace kx
