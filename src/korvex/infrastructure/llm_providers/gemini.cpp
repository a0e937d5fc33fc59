// korvex.infrastructure.llm_providers.gemini: GeminiProvider over google.generativeai. The
// library is bound by the constructor, which also sets the library's key for the whole process
// when a key is given; every call makes its own model object and chat. Failures of a call
// become Err(GenerationError) in ainvoke and a raised GenerationError in astream; cancellation
// and the consumer's closing of a stream pass through.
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

struct GeminiProvider : kx::interfaces::BaseLLMProvider {
    static constexpr const char* DEFAULT_MODEL = "gemini-1.5-pro";

    nb::object model_name_; ///< `_model_name`: the model of every call
    nb::object genai_;      ///< `_genai`: the bound library module
    nb::dict kwargs_;       ///< `_kwargs`: the constructor's extra options, sent with every message

    GeminiProvider(nb::object model_name, nb::object genai, nb::dict kwargs)
        : model_name_(std::move(model_name)), genai_(std::move(genai)),
          kwargs_(std::move(kwargs)) {}

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

bool is_empty(nb::handle value) {
    if (value.is_none()) return true;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

/// (system text, history): system contents joined by "\n"; "user" and "assistant" turns as
/// {"role": "user"/"model", "parts": [content]}; other roles dropped.
std::pair<nb::object, nb::list> to_gemini_messages(nb::handle messages) {
    nb::list system_parts, history;
    nb::str user("user"), assistant("assistant"), system("system");
    nb::object it = nb::steal(PyObject_GetIter(messages.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        nb::object role = message.attr("get")("role", "user");
        nb::object content = message.attr("get")("content", "");
        auto is = [&](nb::handle name) {
            int eq = PyObject_RichCompareBool(role.ptr(), name.ptr(), Py_EQ);
            if (eq < 0) throw nb::python_error();
            return eq == 1;
        };
        if (is(system)) {
            system_parts.append(content);
        } else if (is(user) || is(assistant)) {
            nb::dict entry;
            entry["role"] = is(user) ? nb::str("user") : nb::str("model");
            nb::list parts;
            parts.append(content);
            entry["parts"] = parts;
            history.append(entry);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {nb::str("\n").attr("join")(system_parts), history};
}

/// The chat of one call and the text to send: a fresh model (with the system instruction when
/// there is one), a chat over every turn but the last, and the last turn's text ("" when none).
std::pair<nb::object, nb::object> open_chat(const GeminiProvider& p, nb::handle messages) {
    auto [system, history] = to_gemini_messages(messages);
    nb::dict options;
    options["model_name"] = p.model_name_;
    if (!is_empty(system)) options["system_instruction"] = system;
    nb::object make = p.genai_.attr("GenerativeModel");
    nb::object args = nb::steal(PyTuple_New(0));
    PyObject* model = PyObject_Call(make.ptr(), args.ptr(), options.ptr());
    if (!model) throw nb::python_error();
    Py_ssize_t n = nb::len(history);
    nb::object earlier = nb::steal(PyList_GetSlice(history.ptr(), 0, n > 0 ? n - 1 : 0));
    nb::object chat = nb::steal(model).attr("start_chat")("history"_a = earlier);
    nb::object text = n > 0 ? kx::infrastructure::at(kx::infrastructure::item(history[n - 1], "parts"), 0)
                            : nb::object(nb::str(""));
    return {chat, text};
}

nb::dict merged(const GeminiProvider& p, nb::handle call_extras) {
    nb::dict options;
    if (PyDict_Update(options.ptr(), p.kwargs_.ptr()) < 0 ||
        PyDict_Update(options.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    return options;
}

Task<nb::object> complete(nb::object self, nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object text, failure;
    try {
        auto& p = nb::cast<GeminiProvider&>(self);
        auto [chat, message] = open_chat(p, messages);
        nb::object send = chat.attr("send_message_async");
        nb::object pending = send(message, **merged(p, call_extras));
        nb::object reply = co_await pending;
        text = reply.attr("text");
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
    nb::object pieces, failure;
    try {
        auto& p = nb::cast<GeminiProvider&>(self);
        auto [chat, message] = open_chat(p, messages);
        nb::object send = chat.attr("send_message_async");
        nb::object args = nb::make_tuple(message);
        nb::dict options = kx::infrastructure::merge_options(send, {{"stream", Py_True}}, merged(p, call_extras));
        PyObject* started = PyObject_Call(send.ptr(), args.ptr(), options.ptr());
        if (!started) throw nb::python_error();
        nb::object pending = nb::steal(started);
        nb::object response = co_await pending;
        pieces = nb::steal(PyObject_GetAIter(response.ptr()));
        if (!pieces.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    while (!failure.is_valid()) {
        std::optional<nb::object> piece;
        nb::object text;
        try {
            piece = co_await kx::anext(pieces);
            if (piece) text = piece->attr("text");
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid() || !piece) break;
        if (!is_empty(text)) co_yield text;
    }
    if (failure.is_valid())
        kx::infrastructure::raise_from(kx::infrastructure::error_from(kx::errors::GenerationError, failure),
                              failure);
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
    using Alias = kx::infrastructure::OverridableLLM<GeminiProvider>;
    kx::import("korvex.domain.interfaces.llm");

    nb::class_<GeminiProvider, kx::interfaces::BaseLLMProvider, Alias> cls(
        m, "GeminiProvider",
        "LLM adapter for Google Gemini via google-generativeai.\n"
        "SRP: wraps genai.GenerativeModel into BaseLLMProvider. Pattern: Adapter.");
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<GeminiProvider> v, nb::object model, nb::object api_key,
           nb::kwargs extras) {
            nb::module_ genai = kx::require_module("google.generativeai", "google-generativeai",
                                                   "GeminiProvider");
            nb::object resolved = is_empty(model) ? nb::getattr(v.h, "DEFAULT_MODEL") : model;
            if (!is_empty(api_key)) genai.attr("configure")("api_key"_a = api_key);
            kx::infrastructure::construct<GeminiProvider, Alias>(v, std::move(resolved), genai,
                                                          std::move(extras));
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
    cls.def_ro("_genai", &GeminiProvider::genai_);
    cls.def_ro("_kwargs", &GeminiProvider::kwargs_);
    kx::interfaces::bind_llm_provider(cls);
    kx::set_all(m, {"GeminiProvider"});
    kx::registry::llm().attr("register")("gemini", cls);
}
