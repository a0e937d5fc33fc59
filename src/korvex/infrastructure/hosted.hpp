// Helpers of the adapters over hosted services (embedding, rerank and web-search clients): the
// options every such adapter reads (an empty model selects the class's DEFAULT_MODEL, an empty
// key gives the client none), the Cohere client, and the guard that turns an ordinary error of
// a client call or of reading its reply into the port's Err. Cancellation, interrupts and exits
// always pass through. Everything here needs the GIL.
#pragma once

#include "infrastructure/model_support.hpp"
#include "runtime/task.hpp"
#include "shared/result.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace kx::infrastructure {
namespace nb = nanobind;

/// True for a value that counts as given: not None and true as Python sees it (a non-empty text).
bool given(nb::handle value);

/// `key` when given, else None (the client then looks up its own default credentials).
nb::object key_or_none(nb::handle key);

/// `model` when given, else DEFAULT_MODEL as the instance's own class defines it.
nb::object model_or_default(nb::handle self, nb::handle model);

/// A new `cohere.AsyncClientV2(api_key=key or None)`; ImportError "Install 'cohere' to use
/// <user>." when the library is missing. Errors of the client's constructor pass unchanged.
nb::object cohere_client(nb::handle api_key, const char* user);

/// Err(cls(prefix + str(error))).
nb::object err_from(PyObject* cls, nb::handle error, std::string_view prefix = {});

/// What awaiting a client call gave: its value, or the ordinary error it raised.
struct Outcome {
    nb::object value;
    nb::object error; ///< valid only when the call failed
    explicit operator bool() const { return !error.is_valid(); }
};

/// Awaits `awaitable`; an ordinary error becomes the outcome, anything else is rethrown.
Task<Outcome> attempt(nb::object awaitable);

/// Runs `read()` (a synchronous reading of a reply); an ordinary error it raises becomes
/// Err(cls(prefix + text)).
template <class F> nb::object guarded(PyObject* cls, F&& read, std::string_view prefix = {}) {
    nb::object failure;
    try {
        return read();
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    return err_from(cls, failure, prefix);
}

} // namespace kx::infrastructure
