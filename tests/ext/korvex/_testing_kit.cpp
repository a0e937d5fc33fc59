// korvex._testing_kit: probes of the adapter kit for the test suite (the call layer with many
// arities, the failure conversion over Python and C++ failures, redaction and the client pool).
// Test infrastructure only; nothing in the library uses it.
#include "infrastructure/kit/hosted.hpp"
#include "runtime/module.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <new>
#include <stdexcept>

namespace {

namespace nb = nanobind;
using namespace nanobind::literals;
using kx::Task;

/// fn called in every form the call layer has: no argument, one, ten positional (more than any
/// fixed array held), keywords only, positional then keywords, converted C++ values, and a method
/// call. Returns the results in that order.
nb::list calls(nb::handle fn, nb::handle obj) {
    nb::list out;
    nb::object a = nb::int_(1);
    out.append(kx::call(fn));
    out.append(kx::call(fn, a));
    out.append(kx::call(fn, a, a, a, a, a, a, a, a, a, a));
    out.append(kx::call(fn, kx::kw(KX_ID(x), a)));
    out.append(kx::call(fn, a, kx::kw("y", 2.5), kx::kw(KX_ID(z), "three")));
    out.append(kx::call(fn, "text", 7, true, kx::kw(KX_ID(flag), false)));
    out.append(kx::call_method(obj, KX_ID(method), a, a, a, a, a, a, a, a, a, kx::kw("k", a)));
    return out;
}

Task<nb::object> attempt_await(nb::object awaitable) {
    kx::Outcome r = co_await kx::attempt(std::move(awaitable));
    if (!r) co_return kx::port_err(kx::errors::VectorStoreError, r);
    co_return kx::ok(*r);
}

Task<nb::object> fail_with(std::string kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "out_of_range") throw std::out_of_range("index 9 is out of range");
    if (kind == "runtime") throw std::runtime_error("the database went away");
    if (kind == "value_error") throw nb::value_error("bad value");
    if (kind == "python") {
        PyErr_SetString(PyExc_KeyError, "missing");
        throw nb::python_error();
    }
    if (kind == "cancel") {
        nb::object cancelled = kx::import("asyncio").attr("CancelledError");
        PyErr_SetNone(cancelled.ptr());
        throw nb::python_error();
    }
    if (kind == "exit") {
        PyErr_SetNone(PyExc_SystemExit);
        throw nb::python_error();
    }
    co_return nb::none();
}

/// Err(VectorStoreError(text)) for a C++ task that fails as `kind`; the type name and text of
/// the captured error besides, as (err, type name).
Task<nb::object> attempt_cpp(std::string kind) {
    kx::Outcome r = co_await kx::attempt(fail_with(kind));
    if (r) co_return nb::make_tuple(kx::ok(*r), nb::none());
    nb::object name = nb::getattr(nb::handle((PyObject*)Py_TYPE(r.error.ptr())), "__name__");
    co_return nb::make_tuple(kx::port_err(kx::errors::VectorStoreError, r), name);
}

/// kx::attempt over a call that raises before giving its awaitable.
Task<nb::object> attempt_call(nb::object fn) {
    auto start = [&] { return kx::call(fn); };
    kx::Outcome r = co_await kx::attempt(start);
    if (!r) co_return kx::port_err(kx::errors::RerankError, r);
    co_return kx::ok(*r);
}

} // namespace

KX_MODULE(korvex__testing_kit) {
    m.def("calls", &calls, "fn"_a, "obj"_a);
    m.def("top_k_count", [](nb::handle k, size_t n) { return kx::top_k_count(k, n); },
          "top_k"_a.none(), "count"_a);
    kx::def_async(m, "attempt_await", &attempt_await, "awaitable"_a.none());
    kx::def_async(m, "attempt_cpp", &attempt_cpp, "kind"_a);
    kx::def_async(m, "attempt_call", &attempt_call, "fn"_a);
    m.def(
        "redact",
        [](const std::string& text, const std::vector<std::string>& secrets) {
            return kx::kit::redact(text, secrets);
        },
        "text"_a, "secrets"_a = std::vector<std::string>());
    m.def(
        "pooled",
        [](const std::string& kind, const std::string& endpoint, const std::string& credential,
           nb::handle make) { return kx::kit::ClientPool::get(kind, endpoint, credential, make); },
        "kind"_a, "endpoint"_a, "credential"_a, "make"_a);
    m.def("pool_size", &kx::kit::ClientPool::size);
    m.def("pool_clear", &kx::kit::ClientPool::clear);
    m.def(
        "masked_repr",
        [](nb::handle user, nb::handle key) {
            return kx::kit::masked_repr("Client", {{"user", user}, {"api_key", key, true}});
        },
        "user"_a.none(), "api_key"_a.none());
}
