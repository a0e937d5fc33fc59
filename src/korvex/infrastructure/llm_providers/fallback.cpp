// korvex.infrastructure.llm_providers.fallback: FallbackChain, an LLM provider that answers
// through the first of its providers that succeeds. Every call walks the owner's list from the
// start, reading it by position as it goes (so it sees the owner's changes), and calls each
// provider through its Python attributes `ainvoke` / `astream`, so any object of that shape
// serves. Providers are tried strictly one after the other on the caller's event loop; a hop's
// LLMFallbackEvent is awaited on the bus before the next provider starts. The chain keeps no
// state between calls and takes no lock. It is not entered into the LLM registry.
#include "infrastructure/kit/adapter.hpp"
#include "runtime/common.hpp"
#include "runtime/failure.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/event_bus.hpp"
#include "shared/events.hpp"
#include "shared/result.hpp"

#include <optional>
#include <utility>

namespace kx::llm_providers {
namespace nb = nanobind;

struct FallbackChain : kx::kit::LLM {
    static constexpr kx::kit::AdapterInfo info{
        "FallbackChain", nullptr,
        "Chain of Responsibility over multiple LLM providers.\n\n"
        "SRP: tries providers in order and falls back on failure.\n"
        "Emits LLMFallbackEvent on the bus at each hop. IS a BaseLLMProvider.\n"
        "Pattern: Chain of Responsibility."};

    /// `_providers`: the very list the constructor was given (never copied, never changed by
    /// the chain); its owner may change it between calls. Visited by the cycle collector.
    nb::object providers_;
    /// `_event_bus`: the PipelineEventBus the hops are published on, or None. Set once.
    nb::object event_bus_;

    FallbackChain(nb::object providers, nb::object event_bus)
        : providers_(std::move(providers)), event_bus_(std::move(event_bus)) {}

    KX_PY_FIELDS(kx::kit::LLM, providers_, event_bus_)
    /// A cleared chain holds an empty list, never None: a late call finds no provider.
    void gc_cleared() { providers_ = nb::list(); }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

namespace {

constexpr const char* kNoProviders = "No providers in chain.";
constexpr const char* kAllFailed = "All providers in FallbackChain failed.";
constexpr const char* kEmptyList = "FallbackChain requires at least one provider.";

/// `providers[i]` with the length read now; an invalid object past the end.
nb::object provider_at(nb::handle providers, Py_ssize_t i) {
    PyObject* seq = providers.ptr();
    if (PyList_Check(seq)) {
        if (i >= PyList_GET_SIZE(seq)) return nb::object();
        return nb::borrow(PyList_GET_ITEM(seq, i));
    }
    Py_ssize_t n = PySequence_Size(seq);
    if (n < 0) throw nb::python_error();
    if (i >= n) return nb::object();
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) throw nb::python_error();
    return nb::steal(item);
}

/// `provider.<op>(messages, **kwargs)`.
nb::object call_op(nb::handle provider, const char* op, nb::handle messages, nb::handle kwargs) {
    nb::object method = nb::getattr(provider, op);
    nb::object args = nb::make_tuple(messages);
    PyObject* out = PyObject_Call(method.ptr(), args.ptr(),
                                  PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

/// `type(provider).__name__`: what the events report, a subclass's own name included.
nb::object class_name(nb::handle provider) {
    return nb::handle((PyObject*)Py_TYPE(provider.ptr())).attr("__name__");
}

/// Publishes the hop from `tried` to `next` on `bus`, `failure` being tried's error.
Task<void> publish_hop(nb::object bus, nb::object tried, nb::object next, nb::object failure) {
    nb::object reason = nb::str(failure);
    nb::object event = kx::events::llm_fallback_event(class_name(tried), class_name(next), reason,
                                                      nb::handle(KX_ID(fallback)));
    co_await kx::emit_event(std::move(bus), std::move(event));
}

Task<nb::object> invoke_chain(nb::object providers, nb::object bus, nb::object messages,
                              nb::object kwargs) {
    kx::result::load();
    nb::object last_error;
    for (Py_ssize_t i = 0;; ++i) {
        nb::object provider = provider_at(providers, i);
        if (!provider.is_valid()) break;
        nb::object pending = call_op(provider, "ainvoke", messages, kwargs);
        nb::object result = co_await pending;
        if (PyObject_TypeCheck(result.ptr(), (PyTypeObject*)kx::result::Ok)) co_return result;
        last_error = nb::getattr(result, "error");
        nb::object next = provider_at(providers, i + 1);
        if (!next.is_valid()) break;
        if (!bus.is_none()) co_await publish_hop(bus, provider, next, last_error);
    }
    if (!last_error.is_valid()) {
        kx::errors::load();
        last_error = kx::make_error(kx::errors::GenerationError, kNoProviders);
    }
    co_return kx::err(last_error);
}

AsyncGen<nb::object> stream_chain(nb::object providers, nb::object bus, nb::object messages,
                                  nb::object kwargs) {
    for (Py_ssize_t i = 0;; ++i) {
        nb::object provider = provider_at(providers, i);
        if (!provider.is_valid()) break;
        nb::object pieces, failure;
        try {
            nb::object stream = call_op(provider, "astream", messages, kwargs);
            pieces = nb::steal(PyObject_GetAIter(stream.ptr()));
            if (!pieces.is_valid()) throw nb::python_error();
        } catch (...) {
            failure = kx::caught(); // cancellation and exits pass through
        }
        while (!failure.is_valid()) {
            std::optional<nb::object> piece;
            try {
                piece = co_await kx::anext(pieces);
            } catch (...) {
                failure = kx::caught();
            }
            if (failure.is_valid()) break;
            if (!piece) co_return;
            co_yield std::move(*piece);
        }
        nb::object next = provider_at(providers, i + 1);
        if (!next.is_valid()) break;
        if (!bus.is_none()) co_await publish_hop(bus, provider, next, failure);
    }
    kx::errors::load();
    kx::raise(kx::errors::GenerationError, kAllFailed);
}

} // namespace

Task<nb::object> FallbackChain::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return invoke_chain(providers_, event_bus_, std::move(messages), std::move(kwargs));
}

nb::object FallbackChain::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream_chain(providers_, event_bus_, std::move(messages), std::move(kwargs)));
}

} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_fallback) {
    using kx::llm_providers::FallbackChain;
    using namespace nb::literals;
    auto cls = kx::kit::declare<FallbackChain>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<FallbackChain> v, nb::object providers, nb::object event_bus) {
            int truth = PyObject_IsTrue(providers.ptr());
            if (truth < 0) throw nb::python_error();
            if (!truth) kx::raise(PyExc_ValueError, kx::llm_providers::kEmptyList);
            kx::kit::construct<FallbackChain>(v, std::move(providers), std::move(event_bus));
        },
        "providers"_a.none(), "event_bus"_a.none() = nb::none());
    cls.def_ro("_providers", &FallbackChain::providers_);
    cls.def_ro("_event_bus", &FallbackChain::event_bus_);
}
