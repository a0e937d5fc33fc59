// korvex.infrastructure.llm_providers.openai_provider: OpenAIProvider over the client library's
// AsyncOpenAI. The library is bound when a provider is constructed, never when the module loads.
// Failures of a call become Err(GenerationError) in ainvoke and a raised GenerationError in
// astream; cancellation always passes through. The module registers nothing: the provider
// package enters "openai" itself once all its modules have loaded.
#include "infrastructure/llm_providers/openai_provider.hpp"

#include "infrastructure/model_support.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"
#include "shared/result.hpp"

#include <optional>

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

bool non_empty_text(nb::handle v) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0;
}

/// Starts `chat.completions.create` with the options of one request: model, messages, stream
/// (astream only), then the constructor's extras with the call's laid over them. Returns the
/// awaitable; an extra repeating a fixed option raises TypeError before anything is sent.
nb::object start_request(nb::handle client, nb::handle model, nb::handle messages,
                         nb::handle ctor_extras, nb::handle call_extras, bool stream) {
    nb::object create = client.attr("chat").attr("completions").attr("create");
    nb::dict extras;
    if (PyDict_Update(extras.ptr(), ctor_extras.ptr()) < 0 ||
        PyDict_Update(extras.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    nb::dict options =
        stream
            ? kx::infrastructure::merge_options(
                  create, {{"model", model}, {"messages", messages}, {"stream", Py_True}}, extras)
            : kx::infrastructure::merge_options(create, {{"model", model}, {"messages", messages}}, extras);
    nb::object args = nb::steal(PyTuple_New(0));
    PyObject* pending = PyObject_Call(create.ptr(), args.ptr(), options.ptr());
    if (!pending) throw nb::python_error();
    return nb::steal(pending);
}

Task<nb::object> complete(nb::object client, nb::object model, nb::object ctor_extras,
                          nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object text, failure;
    try {
        nb::object pending =
            start_request(client, model, messages, ctor_extras, call_extras, false);
        nb::object reply = co_await pending;
        nb::object choice = kx::infrastructure::at(reply.attr("choices"), 0);
        nb::object content = choice.attr("message").attr("content");
        text = non_empty_text(content) ? content : nb::str("");
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid())
        co_return kx::err(kx::infrastructure::error_from(kx::errors::GenerationError, failure));
    co_return kx::ok(text);
}

[[noreturn]] void raise_generation(nb::handle failure) {
    kx::infrastructure::raise_from(kx::infrastructure::error_from(kx::errors::GenerationError, failure), failure);
}

/// True for a chunk whose `choices` is an empty sequence (Azure's first chunk, a usage chunk):
/// it carries no text and is skipped.
bool no_choices(nb::handle choices) {
    if (!PySequence_Check(choices.ptr())) return false;
    Py_ssize_t n = PySequence_Size(choices.ptr());
    if (n < 0) throw nb::python_error();
    return n == 0;
}

AsyncGen<nb::object> stream(nb::object client, nb::object model, nb::object ctor_extras,
                            nb::object messages, nb::object call_extras) {
    kx::errors::load();
    nb::object chunks, failure;
    // Closes the client's stream (and its HTTP response) when the consumer leaves early.
    kx::infrastructure::CloseOnDrop guard;
    try {
        nb::object pending = start_request(client, model, messages, ctor_extras, call_extras, true);
        nb::object sequence = co_await pending;
        if (nb::hasattr(sequence, "close")) guard.closer = sequence.attr("close");
        chunks = nb::steal(PyObject_GetAIter(sequence.ptr()));
        if (!chunks.is_valid()) throw nb::python_error();
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        failure = nb::borrow(e.value());
    }
    if (failure.is_valid()) raise_generation(failure);
    for (;;) {
        std::optional<nb::object> chunk;
        nb::object content;
        try {
            chunk = co_await kx::anext(chunks);
            if (chunk) {
                nb::object choices = chunk->attr("choices");
                if (!no_choices(choices))
                    content = kx::infrastructure::at(choices, 0).attr("delta").attr("content");
            }
        } catch (nb::python_error& e) {
            if (!kx::infrastructure::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid()) raise_generation(failure);
        if (!chunk) {
            guard.disarm(); // the client closed its response at the end of the stream
            co_return;
        }
        if (content.is_valid() && non_empty_text(content)) co_yield content;
    }
}

} // namespace

Task<nb::object> OpenAIProvider::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return complete(client_, model_, kwargs_, std::move(messages), std::move(kwargs));
}

nb::object OpenAIProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(client_, model_, kwargs_, std::move(messages), std::move(kwargs)));
}

bool is_empty(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return true;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 0;
}

nb::object openai_client(nb::handle openai, nb::handle api_key, nb::handle base_url,
                         nb::handle organization) {
    return openai.attr("AsyncOpenAI")("api_key"_a = api_key, "base_url"_a = base_url,
                                      "organization"_a = organization);
}

nb::object resolve_model(nb::handle self, nb::handle model) {
    if (model.is_valid() && !model.is_none()) {
        int truth = PyObject_IsTrue(model.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) return nb::borrow(model);
    }
    return nb::getattr(self, "DEFAULT_MODEL");
}

} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_openai_provider) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    using Alias = kx::infrastructure::OverridableLLM<OpenAIProvider>;
    kx::import("korvex.domain.interfaces.llm");

    nb::class_<OpenAIProvider, kx::interfaces::BaseLLMProvider, Alias> cls(
        m, "OpenAIProvider",
        "Adapter for the OpenAI chat-completions API.\n"
        "SRP: wraps the AsyncOpenAI client into BaseLLMProvider. Does NOT manage prompts.\n"
        "Pattern: Adapter.");
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<OpenAIProvider> v, nb::object model, nb::object api_key,
           nb::object base_url, nb::object organization, nb::kwargs extras) {
            nb::module_ openai = kx::require_module("openai", "openai", "OpenAIProvider");
            nb::object resolved = resolve_model(v.h, model);
            nb::object client = openai_client(openai, is_empty(api_key) ? nb::none() : api_key,
                                              base_url, organization);
            kx::infrastructure::construct<OpenAIProvider, Alias>(v, std::move(resolved), std::move(client),
                                                          std::move(extras));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "base_url"_a.none() = nb::none(),
        "organization"_a.none() = nb::none(), "kwargs"_a);
    cls.attr("DEFAULT_MODEL") = OpenAIProvider::DEFAULT_MODEL;
    cls.def_ro("_model", &OpenAIProvider::model_);
    cls.def_ro("_client", &OpenAIProvider::client_);
    cls.def_ro("_kwargs", &OpenAIProvider::kwargs_);
    kx::interfaces::bind_llm_provider(cls);
    kx::set_all(m, {"OpenAIProvider"});
}
