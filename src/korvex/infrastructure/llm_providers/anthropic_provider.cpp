// korvex.infrastructure.llm_providers.anthropic_provider: AnthropicProvider over the client
// library's AsyncAnthropic (messages.create, messages.stream). The library is bound when a
// provider is constructed; one client per provider, shared by its calls. Failures of a call
// become Err(GenerationError) in ainvoke and a raised GenerationError in astream; cancellation
// passes through. A stream that the consumer leaves early closes the service stream.
#include "domain/interfaces/llm.hpp"
#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/registry.hpp"
#include "shared/result.hpp"

#include <optional>
#include <utility>

namespace kx::llm_providers {
namespace {
namespace nb = nanobind;
using namespace nb::literals;

struct AnthropicProvider : kx::interfaces::BaseLLMProvider {
    static constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-6";

    nb::object model_;      ///< `_model`: sent with every request; fixed at construction
    nb::object max_tokens_; ///< `_max_tokens`: sent as max_tokens with every request
    nb::object client_;     ///< `_client`: the AsyncAnthropic client, shared by every call
    nb::dict kwargs_;       ///< `_kwargs`: the constructor's extra request options

    AnthropicProvider(nb::object model, nb::object max_tokens, nb::object client, nb::dict kwargs)
        : model_(std::move(model)), max_tokens_(std::move(max_tokens)),
          client_(std::move(client)), kwargs_(std::move(kwargs)) {}

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

/// (system text, the non-system messages): the last system message's "content" is the system
/// text; the other messages keep their order and all their fields.
std::pair<nb::object, nb::list> split_messages(nb::handle messages) {
    nb::object system = nb::str("");
    nb::list rest;
    nb::str role_key("role"), content_key("content"), system_role("system");
    nb::object it = nb::steal(PyObject_GetIter(messages.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        PyObject* role = PyObject_GetItem(message.ptr(), role_key.ptr());
        if (!role) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        nb::object owned = nb::steal(role);
        bool is_system = false;
        if (owned.is_valid()) {
            int eq = PyObject_RichCompareBool(owned.ptr(), system_role.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            is_system = eq == 1;
        }
        if (is_system) {
            PyObject* content = PyObject_GetItem(message.ptr(), content_key.ptr());
            if (!content) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
                PyErr_Clear();
                system = nb::str("");
            } else {
                system = nb::steal(content);
            }
        } else {
            rest.append(message);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {system, rest};
}

/// The keyword options of one request: model, max_tokens, system (left out when the system
/// text is empty: the service refuses an empty one), messages, then the constructor's extras
/// with the call's laid over them. An extra repeating one of the four raises TypeError.
nb::dict request_options(nb::handle fn, const AnthropicProvider& p, nb::handle messages,
                         nb::handle call_extras) {
    auto [system, rest] = split_messages(messages);
    nb::dict extras;
    if (PyDict_Update(extras.ptr(), p.kwargs_.ptr()) < 0 ||
        PyDict_Update(extras.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    nb::dict options = kx::infrastructure::merge_options(fn,
                                                {{"model", p.model_},
                                                 {"max_tokens", p.max_tokens_},
                                                 {"system", system},
                                                 {"messages", rest}},
                                                extras);
    int truth = PyObject_IsTrue(system.ptr());
    if (truth < 0) throw nb::python_error();
    if (!truth && PyDict_DelItemString(options.ptr(), "system") < 0) throw nb::python_error();
    return options;
}

nb::object call(nb::handle fn, nb::handle options) {
    nb::object args = nb::steal(PyTuple_New(0));
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), options.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

Task<nb::object> complete(nb::object self, nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object text, failure;
    try {
        auto& p = nb::cast<AnthropicProvider&>(self);
        nb::object create = p.client_.attr("messages").attr("create");
        nb::object pending = call(create, request_options(create, p, messages, call_extras));
        nb::object reply = co_await pending;
        text = kx::infrastructure::at(reply.attr("content"), 0).attr("text");
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid())
        co_return kx::err(kx::infrastructure::error_from(kx::errors::GenerationError, failure));
    co_return kx::ok(text);
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object manager, pieces, failure;
    kx::infrastructure::CloseOnDrop guard; // closes the service stream when the consumer leaves early
    try {
        auto& p = nb::cast<AnthropicProvider&>(self);
        nb::object open = p.client_.attr("messages").attr("stream");
        manager = call(open, request_options(open, p, messages, call_extras));
        nb::object entering = manager.attr("__aenter__")();
        nb::object entered = co_await entering;
        guard.closer = entered.attr("close");
        pieces = nb::steal(PyObject_GetAIter(entered.attr("text_stream").ptr()));
        if (!pieces.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    while (!failure.is_valid()) {
        std::optional<nb::object> piece;
        try {
            piece = co_await kx::anext(pieces);
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid() || !piece) break;
        co_yield *piece;
    }
    if (guard.closer.is_valid()) {
        guard.disarm();
        nb::object exc_type = failure.is_valid() ? nb::borrow(failure.type()) : nb::none();
        nb::object exc_value = failure.is_valid() ? failure : nb::none();
        nb::object exc_tb = nb::none();
        if (failure.is_valid()) {
            PyObject* tb = PyException_GetTraceback(failure.ptr());
            if (tb) exc_tb = nb::steal(tb);
        }
        try {
            nb::object leaving = manager.attr("__aexit__")(exc_type, exc_value, exc_tb);
            co_await leaving;
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            if (!failure.is_valid()) failure = nb::borrow(e.value());
        }
    }
    if (failure.is_valid())
        kx::infrastructure::raise_from(kx::infrastructure::error_from(kx::errors::GenerationError, failure),
                              failure);
}

Task<nb::object> AnthropicProvider::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return complete(nb::find(this), std::move(messages), std::move(kwargs));
}

nb::object AnthropicProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(nb::find(this), std::move(messages), std::move(kwargs)));
}

bool is_empty(nb::handle value) {
    if (value.is_none()) return true;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_anthropic_provider) {
    using namespace kx::llm_providers;
    using Alias = kx::infrastructure::OverridableLLM<AnthropicProvider>;
    kx::import("korvex.domain.interfaces.llm");

    nb::class_<AnthropicProvider, kx::interfaces::BaseLLMProvider, Alias> cls(
        m, "AnthropicProvider",
        "LLM adapter for Anthropic Claude.\n"
        "SRP: wraps anthropic.AsyncAnthropic into BaseLLMProvider.\n"
        "Pattern: Adapter.");
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<AnthropicProvider> v, nb::object model, nb::object api_key,
           nb::object max_tokens, nb::kwargs extras) {
            nb::module_ anthropic =
                kx::require_module("anthropic", "anthropic", "AnthropicProvider");
            nb::object resolved = is_empty(model) ? nb::getattr(v.h, "DEFAULT_MODEL") : model;
            nb::object client = anthropic.attr("AsyncAnthropic")(
                "api_key"_a = is_empty(api_key) ? nb::none() : api_key);
            kx::infrastructure::construct<AnthropicProvider, Alias>(
                v, std::move(resolved), std::move(max_tokens), std::move(client),
                std::move(extras));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "max_tokens"_a.none() = 4096,
        "kwargs"_a);
    cls.def(
        "_split_messages",
        [](AnthropicProvider&, nb::object messages) {
            auto [system, rest] = split_messages(messages);
            return nb::make_tuple(system, rest);
        },
        "messages"_a.none());
    cls.attr("DEFAULT_MODEL") = AnthropicProvider::DEFAULT_MODEL;
    cls.def_ro("_model", &AnthropicProvider::model_);
    cls.def_ro("_max_tokens", &AnthropicProvider::max_tokens_);
    cls.def_ro("_client", &AnthropicProvider::client_);
    cls.def_ro("_kwargs", &AnthropicProvider::kwargs_);
    kx::interfaces::bind_llm_provider(cls);
    kx::set_all(m, {"AnthropicProvider"});
    kx::registry::llm().attr("register")("anthropic", cls);
}
