// Helpers of the adapters that call an outside model library: the one-worker pool on which an
// in-process model loads and runs, the lazy import of a library's entry point with the install
// message, calls that merge fixed keyword options with caller-given ones the way a Python call
// site does, and the line between ordinary errors (turned into Err values) and the rest
// (cancellation, interrupts), which always passes through.
//
// Threads: a pool is a concurrent.futures.ThreadPoolExecutor with one worker. The event loop
// only hands a job to it (loop.run_in_executor) and awaits the asyncio future; the job runs on
// the worker holding the GIL except where the model library releases it, so the loop stays
// free while the model computes. Every function here needs the GIL.
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace kx::infrastructure {
namespace nb = nanobind;

/// A new concurrent.futures.ThreadPoolExecutor(max_workers=1). Its thread starts with the first
/// job and lives as long as the pool.
nb::object make_pool();

/// The event loop running the current coroutine (asyncio.get_running_loop()); raises
/// RuntimeError outside a running loop.
nb::object running_loop();

/// Hands `fn(arg)` to `pool` through `loop` and returns the asyncio future to await. Cancelling
/// the future withdraws a job that has not started; a started job runs to its end.
nb::object submit(nb::handle loop, nb::handle pool, nb::handle fn, nb::handle arg);

/// `self.<method>(arg)` as one job on `pool`, awaited on the running loop (RuntimeError outside
/// one): Ok(its value), or Err(error_cls(text)) for an ordinary error of the lookup, the hand-over
/// or the job; cancellation and other BaseExceptions pass through. The caller reads `error_cls`
/// after kx::errors::load().
Task<nb::object> run_job(nb::object pool, nb::object self, const char* method, nb::object arg,
                         PyObject* error_cls);

/// `from <module> import <name>`: the library's entry point. A library that is missing, or lacks
/// the name, raises ImportError("Install '<package>' to use <user>.") chained to the failure;
/// any other error of the import passes unchanged.
nb::object import_entry(const char* module, const char* name, const char* package,
                        const char* user);

/// Raises `cls(message)` with `cause` as its __cause__.
[[noreturn]] void raise_from(PyObject* cls, std::string_view message, nb::handle cause);

/// Raises the error object `exc` with `cause` as its __cause__.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

/// `fn(*args, **fixed, **extras)` as a Python call site makes it: the fixed options first, in
/// their order, then the extras in theirs. An extra that repeats a fixed option raises the
/// interpreter's TypeError ("<fn>() got multiple values for keyword argument '<name>'") without
/// calling `fn`.
nb::object call_with_extras(nb::handle fn, nb::handle args,
                            std::initializer_list<std::pair<const char*, nb::handle>> fixed,
                            nb::handle extras);

/// The keyword options of such a call as one new dict (fixed options first), or the TypeError
/// above. For callers that pass the dict on later (an awaited call).
nb::dict merge_options(nb::handle fn,
                       std::initializer_list<std::pair<const char*, nb::handle>> fixed,
                       nb::handle extras);

/// `obj[key]` (PyObject_GetItem): IndexError/KeyError/TypeError exactly as Python raises them.
nb::object item(nb::handle obj, nb::handle key);
nb::object item(nb::handle obj, const char* key);
/// `obj[index]`, likewise.
nb::object at(nb::handle obj, Py_ssize_t index);

/// `cls(str(error))`: the port's error carrying the text of a caught error, for an Err.
nb::object error_from(PyObject* cls, nb::handle error);

/// Runs `closer()` (an async callable: a client stream's close or context exit) as a task on
/// the running loop, held until it finishes. Outside a running loop nothing is done. Never
/// raises; an error already set is kept.
void close_later(nb::handle closer) noexcept;

/// In the frame of a stream over a client's stream: closes the client's stream when the frame
/// is destroyed before its end (the consumer called aclose(), or dropped the stream). A frame
/// cannot await while it is destroyed, so the close runs as a task (close_later). Disarm it
/// once the client's stream has ended or been closed by other means.
struct CloseOnDrop {
    nb::object closer; ///< async callable; empty once disarmed
    CloseOnDrop() = default;
    explicit CloseOnDrop(nb::object c) : closer(std::move(c)) {}
    CloseOnDrop(const CloseOnDrop&) = delete;
    CloseOnDrop& operator=(const CloseOnDrop&) = delete;
    ~CloseOnDrop() {
        if (closer.is_valid()) close_later(closer);
    }
    void disarm() noexcept { closer.reset(); }
};

} // namespace kx::infrastructure
