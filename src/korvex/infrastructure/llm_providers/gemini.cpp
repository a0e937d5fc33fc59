// korvex.infrastructure.llm_providers.gemini: GeminiProvider over google.generativeai. The
// library is bound by the constructor, which also sets the library's key for the whole process
// when a key is given; every call makes its own model object and chat. Failures of a call
// become Err(GenerationError) in ainvoke and a raised GenerationError in astream, the key taken
// out of their text; cancellation and the consumer's closing of a stream pass through.
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

#include <optional>
#include <utility>

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

struct GeminiProvider : kx::kit::HostedLLM {
    static constexpr kx::kit::AdapterInfo info{
        "GeminiProvider", "gemini",
        "LLM adapter for Google Gemini via google-generativeai.\n"
        "SRP: wraps genai.GenerativeModel into BaseLLMProvider. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "gemini-1.5-pro";

    nb::object model_name_; ///< `_model_name`: the model of every call
    nb::dict kwargs_;       ///< `_kwargs`: the constructor's extra options, sent with every message
    // `_genai` is the kit's client_: the bound library module.

    KX_PY_FIELDS(kx::kit::HostedLLM, model_name_, kwargs_)

    GeminiProvider(nb::object model_name, nb::object genai, nb::dict kwargs,
                   kx::kit::Secrets secrets)
        : model_name_(std::move(model_name)), kwargs_(std::move(kwargs)) {
        client_ = std::move(genai);
        secrets_ = std::move(secrets);
    }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

bool is_empty(nb::handle value) { return value.is_none() || !kx::truthy(value); }

/// (system text, history): system contents joined by "\n"; "user" and "assistant" turns as
/// {"role": "user"/"model", "parts": [content]}; other roles dropped.
std::pair<nb::object, nb::list> to_gemini_messages(nb::handle messages) {
    nb::list system_parts, history;
    nb::str user("user"), assistant("assistant"), system("system");
    for (nb::handle message : nb::iter(messages)) {
        nb::object role = kx::call_method(message, KX_ID(get), "role", user);
        nb::object content = kx::call_method(message, KX_ID(get), "content", "");
        if (role.equal(system)) {
            system_parts.append(content);
        } else if (role.equal(user) || role.equal(assistant)) {
            nb::dict entry;
            entry["role"] = role.equal(user) ? user : nb::str("model");
            nb::list parts;
            parts.append(content);
            entry["parts"] = parts;
            history.append(entry);
        }
    }
    return {kx::call_method(nb::str("\n"), KX_ID(join), system_parts), history};
}

/// The bound send_message_async of a fresh chat for one call and the text to send: a new model
/// (with the system instruction when there is one), a chat over every turn but the last, and the
/// last turn's text ("" when there is none).
std::pair<nb::object, nb::object> open_chat(const GeminiProvider& p, nb::handle messages) {
    auto [system, history] = to_gemini_messages(messages);
    nb::dict options;
    options["model_name"] = p.model_name_;
    if (!is_empty(system)) options["system_instruction"] = system;
    nb::object model =
        kx::call_with(kx::attr(p.client_, KX_ID(GenerativeModel)), nb::handle(), options);
    Py_ssize_t n = nb::len(history);
    nb::object earlier = nb::steal(PyList_GetSlice(history.ptr(), 0, n > 0 ? n - 1 : 0));
    if (!earlier.is_valid()) throw nb::python_error();
    nb::object chat = kx::call_method(model, KX_ID(start_chat), kx::kw(KX_ID(history), earlier));
    nb::object text = n > 0 ? kx::infrastructure::at(kx::infrastructure::item(history[n - 1],
                                                                                "parts"),
                                                     0)
                            : nb::object(nb::str(""));
    return {kx::attr(chat, KX_ID(send_message_async)), text};
}

/// The constructor's options with the call's laid over them.
nb::dict merged(const GeminiProvider& p, nb::handle call_extras) {
    nb::dict options;
    if (PyDict_Update(options.ptr(), p.kwargs_.ptr()) < 0 ||
        PyDict_Update(options.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    return options;
}

Task<nb::object> complete(nb::object self, nb::object messages, nb::object call_extras) {
    const auto& p = nb::cast<const GeminiProvider&>(self);
    auto send = [&] {
        auto [send_message, text] = open_chat(p, messages);
        return kx::call_with(send_message, nb::make_tuple(text), merged(p, call_extras));
    };
    kx::Outcome reply = co_await kx::attempt(send);
    if (!reply) co_return p.port_err(reply);
    kx::Outcome text = kx::capture([&] { return kx::attr(*reply, KX_ID(text)); });
    if (!text) co_return p.port_err(text);
    co_return kx::ok(*text);
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    const auto& p = nb::cast<const GeminiProvider&>(self);
    auto send = [&] {
        auto [send_message, text] = open_chat(p, messages);
        nb::dict options = kx::infrastructure::merge_options(send_message, {{"stream", Py_True}},
                                                             merged(p, call_extras));
        return kx::call_with(send_message, nb::make_tuple(text), options);
    };
    kx::Outcome response = co_await kx::attempt(send);
    if (!response) p.raise_port_error(response.error);
    kx::Outcome pieces = kx::capture([&] {
        PyObject* it = PyObject_GetAIter(response->ptr());
        if (!it) throw nb::python_error();
        return nb::steal(it);
    });
    if (!pieces) p.raise_port_error(pieces.error);
    for (;;) {
        auto step = [&] { return kx::anext(*pieces); };
        std::optional<nb::object> piece;
        nb::object failure;
        try {
            piece = co_await step();
        } catch (...) {
            failure = kx::caught();
        }
        if (failure.is_valid()) p.raise_port_error(failure);
        if (!piece) co_return;
        kx::Outcome text = kx::capture([&] { return kx::attr(*piece, KX_ID(text)); });
        if (!text) p.raise_port_error(text.error);
        if (!is_empty(*text)) co_yield *text;
    }
}

Task<nb::object> GeminiProvider::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return complete(nb::find(this), std::move(messages), std::move(kwargs));
}

nb::object GeminiProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(nb::find(this), std::move(messages), std::move(kwargs)));
}

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_gemini) {
    using namespace kx::llm_providers;
    auto cls = kx::kit::declare<GeminiProvider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<GeminiProvider> v, nb::object model, nb::object api_key,
           nb::kwargs extras) {
            nb::module_ genai = kx::kit::import_client("google.generativeai",
                                                       "google-generativeai", "GeminiProvider");
            nb::object resolved = is_empty(model) ? nb::getattr(v.h, "DEFAULT_MODEL") : model;
            if (!is_empty(api_key))
                kx::call(kx::attr(genai, KX_ID(configure)), kx::kw(KX_ID(api_key), api_key));
            kx::kit::construct<GeminiProvider>(v, std::move(resolved), genai, std::move(extras),
                                               kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "kwargs"_a);
    cls.def(
        "_to_gemini_messages",
        [](GeminiProvider&, nb::object messages) {
            auto [system, history] = to_gemini_messages(messages);
            return nb::make_tuple(system, history);
        },
        "messages"_a.none());
    cls.attr("DEFAULT_MODEL") = GeminiProvider::DEFAULT_MODEL;
    cls.def_ro("_model_name", &GeminiProvider::model_name_);
    cls.def_ro("_genai", &GeminiProvider::client_);
    cls.def_ro("_kwargs", &GeminiProvider::kwargs_);
}
