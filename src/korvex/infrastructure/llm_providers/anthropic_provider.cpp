// korvex.infrastructure.llm_providers.anthropic_provider: AnthropicProvider over the client
// library's AsyncAnthropic (messages.create, messages.stream). The library is bound when a
// provider is constructed; one client per provider, shared by its calls. Failures of a call
// become Err(GenerationError) in ainvoke and a raised GenerationError in astream, the key taken
// out of their text; cancellation passes through. A stream that the consumer leaves early
// closes the service stream.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

#include <optional>
#include <utility>

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

struct AnthropicProvider : kx::kit::HostedLLM {
    static constexpr kx::kit::AdapterInfo info{"AnthropicProvider", "anthropic",
                                               "LLM adapter for Anthropic Claude.\n"
                                               "SRP: wraps anthropic.AsyncAnthropic into "
                                               "BaseLLMProvider.\n"
                                               "Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-6";

    nb::object model_;      ///< `_model`: sent with every request; fixed at construction
    nb::object max_tokens_; ///< `_max_tokens`: sent as max_tokens with every request
    nb::dict kwargs_;       ///< `_kwargs`: the constructor's extra request options
    // `_client` is the kit's client_: the AsyncAnthropic client, shared by every call.

    KX_PY_FIELDS(kx::kit::HostedLLM, model_, max_tokens_, kwargs_)

    AnthropicProvider(nb::object model, nb::object max_tokens, nb::object client, nb::dict kwargs,
                      kx::kit::Secrets secrets)
        : model_(std::move(model)), max_tokens_(std::move(max_tokens)),
          kwargs_(std::move(kwargs)) {
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

/// `message[key]`, or an invalid object when the mapping has no such key.
nb::object lookup(nb::handle message, PyObject* key) {
    PyObject* value = PyObject_GetItem(message.ptr(), key);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

/// (system text, the non-system messages): the last system message's "content" is the system
/// text; the other messages keep their order and all their fields.
std::pair<nb::object, nb::list> split_messages(nb::handle messages) {
    nb::object system = nb::str("");
    nb::list rest;
    for (nb::handle message : nb::iter(messages)) {
        nb::object role = lookup(message, KX_ID(role));
        if (role.is_valid() && role.equal(nb::str("system"))) {
            nb::object content = lookup(message, KX_ID(content));
            system = content.is_valid() ? content : nb::str("");
        } else {
            rest.append(message);
        }
    }
    return {system, rest};
}

/// Calls `messages.<op>` with the options of one request: model, max_tokens, system (left out
/// when the system text is empty: the service refuses an empty one), messages, then the
/// constructor's extras with the call's laid over them. An extra repeating one of the four
/// raises TypeError before anything is sent.
nb::object start(const AnthropicProvider& p, PyObject* op, nb::handle messages,
                 nb::handle call_extras) {
    nb::object fn = kx::attr(kx::attr(p.client_, KX_ID(messages)), op);
    auto [system, rest] = split_messages(messages);
    nb::dict extras;
    if (PyDict_Update(extras.ptr(), p.kwargs_.ptr()) < 0 ||
        PyDict_Update(extras.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    nb::dict options = kx::infrastructure::merge_options(
        fn,
        {{"model", p.model_}, {"max_tokens", p.max_tokens_}, {"system", system},
         {"messages", rest}},
        extras);
    if (!kx::truthy(system) && PyDict_DelItemString(options.ptr(), "system") < 0)
        throw nb::python_error();
    return kx::call_with(fn, nb::handle(), options);
}

Task<nb::object> complete(nb::object self, nb::object messages, nb::object call_extras) {
    const auto& p = nb::cast<const AnthropicProvider&>(self);
    auto send = [&] { return start(p, KX_ID(create), messages, call_extras); };
    kx::Outcome reply = co_await kx::attempt(send);
    if (!reply) co_return p.port_err(reply);
    kx::Outcome text = kx::capture([&] {
        return kx::attr(kx::infrastructure::at(kx::attr(*reply, KX_ID(content)), 0),
                        KX_ID(text));
    });
    if (!text) co_return p.port_err(text);
    co_return kx::ok(*text);
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    const auto& p = nb::cast<const AnthropicProvider&>(self);
    // Closes the service stream when the consumer leaves early.
    kx::infrastructure::CloseOnDrop guard;
    nb::object manager, pieces, failure;
    auto open = [&] { return start(p, KX_ID(stream), messages, call_extras); };
    kx::Outcome opened = co_await kx::attempt(open, false);
    if (!opened) p.raise_port_error(opened.error);
    manager = *opened;
    auto enter = [&] { return kx::call_method(manager, KX_ID(__aenter__)); };
    kx::Outcome entered = co_await kx::attempt(enter);
    if (!entered) p.raise_port_error(entered.error);
    guard.closer = kx::attr(*entered, KX_ID(close));
    kx::Outcome iterator = kx::capture([&] {
        PyObject* it = PyObject_GetAIter(kx::attr(*entered, KX_ID(text_stream)).ptr());
        if (!it) throw nb::python_error();
        return nb::steal(it);
    });
    if (!iterator) failure = iterator.error;
    while (!failure.is_valid()) {
        auto step = [&] { return kx::anext(*iterator); };
        std::optional<nb::object> piece;
        try {
            piece = co_await step();
        } catch (...) {
            failure = kx::caught();
        }
        if (failure.is_valid() || !piece) break;
        co_yield *piece;
    }
    // Leave the stream's context: at its end, or with the failure that ended it.
    guard.disarm();
    nb::object exc_type = nb::none(), exc_value = nb::none(), exc_tb = nb::none();
    if (failure.is_valid()) {
        exc_type = nb::borrow(failure.type());
        exc_value = failure;
        if (PyObject* tb = PyException_GetTraceback(failure.ptr())) exc_tb = nb::steal(tb);
    }
    auto leave = [&] {
        return kx::call_method(manager, KX_ID(__aexit__), exc_type, exc_value, exc_tb);
    };
    kx::Outcome left = co_await kx::attempt(leave);
    if (!left && !failure.is_valid()) failure = left.error;
    if (failure.is_valid()) p.raise_port_error(failure);
}

Task<nb::object> AnthropicProvider::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return complete(nb::find(this), std::move(messages), std::move(kwargs));
}

nb::object AnthropicProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(nb::find(this), std::move(messages), std::move(kwargs)));
}

bool is_empty(nb::handle value) { return value.is_none() || !kx::truthy(value); }

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_anthropic_provider) {
    using namespace kx::llm_providers;
    auto cls = kx::kit::declare<AnthropicProvider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<AnthropicProvider> v, nb::object model, nb::object api_key,
           nb::object max_tokens, nb::kwargs extras) {
            nb::module_ anthropic =
                kx::kit::import_client("anthropic", "anthropic", "AnthropicProvider");
            nb::object resolved = is_empty(model) ? nb::getattr(v.h, "DEFAULT_MODEL") : model;
            nb::object client = kx::call(kx::attr(anthropic, KX_ID(AsyncAnthropic)),
                                         kx::kw(KX_ID(api_key),
                                                is_empty(api_key) ? nb::none() : api_key));
            kx::kit::construct<AnthropicProvider>(v, std::move(resolved), std::move(max_tokens),
                                                  std::move(client), std::move(extras),
                                                  kx::kit::Secrets{api_key});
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
}
