// korvex.infrastructure.llm_providers.openai_provider: OpenAIProvider over the client library's
// AsyncOpenAI. The library is bound when a provider is constructed, never when the module loads.
// Failures of a call become Err(GenerationError) in ainvoke and a raised GenerationError in
// astream; cancellation always passes through. The module registers nothing: the provider
// package enters "openai" itself once all its modules have loaded.
#include "infrastructure/llm_providers/openai_provider.hpp"

#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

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
nb::object start_request(const OpenAIProvider& p, nb::handle messages, nb::handle call_extras,
                         bool stream) {
    nb::object create =
        kx::attr(kx::attr(kx::attr(p.client_, KX_ID(chat)), KX_ID(completions)), KX_ID(create));
    nb::dict extras;
    if (PyDict_Update(extras.ptr(), p.kwargs_.ptr()) < 0 ||
        PyDict_Update(extras.ptr(), call_extras.ptr()) < 0)
        throw nb::python_error();
    nb::dict options =
        stream ? kx::infrastructure::merge_options(
                     create, {{"model", p.model_}, {"messages", messages}, {"stream", Py_True}},
                     extras)
               : kx::infrastructure::merge_options(
                     create, {{"model", p.model_}, {"messages", messages}}, extras);
    return kx::call_with(create, nb::handle(), options);
}

/// `reply.choices[0].<part>.content`.
nb::object first_content(nb::handle reply, PyObject* part) {
    nb::object choice = kx::infrastructure::at(kx::attr(reply, KX_ID(choices)), 0);
    return kx::attr(kx::attr(choice, part), KX_ID(content));
}

/// True for a chunk whose `choices` is an empty sequence (Azure's first chunk, a usage chunk):
/// it carries no text and is skipped.
bool no_choices(nb::handle choices) {
    if (!PySequence_Check(choices.ptr())) return false;
    Py_ssize_t n = PySequence_Size(choices.ptr());
    if (n < 0) throw nb::python_error();
    return n == 0;
}

/// The text of one stream chunk, or an invalid object for a chunk without choices.
nb::object piece_of(nb::handle chunk) {
    nb::object choices = kx::attr(chunk, KX_ID(choices));
    if (no_choices(choices)) return nb::object();
    return first_content(chunk, KX_ID(delta));
}

Task<nb::object> complete(nb::object self, nb::object messages, nb::object call_extras) {
    const OpenAIProvider& p = nb::cast<const OpenAIProvider&>(self);
    auto send = [&] { return start_request(p, messages, call_extras, false); };
    kx::Outcome reply = co_await kx::attempt(send);
    if (!reply) co_return p.port_err(reply);
    kx::Outcome text = kx::capture([&] { return first_content(*reply, KX_ID(message)); });
    if (!text) co_return p.port_err(text);
    co_return kx::ok(non_empty_text(*text) ? *text : nb::str(""));
}

AsyncGen<nb::object> stream(nb::object self, nb::object messages, nb::object call_extras) {
    const OpenAIProvider& p = nb::cast<const OpenAIProvider&>(self);
    auto send = [&] { return start_request(p, messages, call_extras, true); };
    // Closes the client's stream (and its HTTP response) when the consumer leaves early.
    kx::infrastructure::CloseOnDrop guard;
    kx::Outcome sequence = co_await kx::attempt(send);
    if (!sequence) p.raise_port_error(sequence.error);
    kx::Outcome chunks = kx::capture([&] {
        if (nb::hasattr(*sequence, "close")) guard.closer = sequence->attr("close");
        PyObject* it = PyObject_GetAIter(sequence->ptr());
        if (!it) throw nb::python_error();
        return nb::steal(it);
    });
    if (!chunks) p.raise_port_error(chunks.error);
    for (;;) {
        auto step = [&] { return kx::anext(*chunks); };
        std::optional<nb::object> chunk;
        nb::object failure;
        try {
            chunk = co_await step();
        } catch (...) {
            failure = kx::caught();
        }
        if (failure.is_valid()) p.raise_port_error(failure);
        if (!chunk) {
            guard.disarm(); // the client closed its response at the end of the stream
            co_return;
        }
        kx::Outcome content = kx::capture([&] { return piece_of(*chunk); });
        if (!content) p.raise_port_error(content.error);
        if (content->is_valid() && non_empty_text(*content)) co_yield *content;
    }
}

} // namespace

Task<nb::object> OpenAIProvider::ainvoke(nb::object messages, nb::kwargs kwargs) {
    return complete(nb::find(this), std::move(messages), std::move(kwargs));
}

nb::object OpenAIProvider::astream(nb::object messages, nb::kwargs kwargs) {
    return nb::cast(stream(nb::find(this), std::move(messages), std::move(kwargs)));
}

bool is_empty(nb::handle value) {
    return !value.is_valid() || value.is_none() || !kx::truthy(value);
}

nb::object openai_client(nb::handle openai, nb::handle api_key, nb::handle base_url,
                         nb::handle organization) {
    return kx::call(kx::attr(openai, KX_ID(AsyncOpenAI)), kx::kw(KX_ID(api_key), api_key),
                    kx::kw(KX_ID(base_url), base_url), kx::kw(KX_ID(organization), organization));
}

nb::object resolve_model(nb::handle self, nb::handle model) {
    if (model.is_valid() && !model.is_none() && kx::truthy(model)) return nb::borrow(model);
    return nb::getattr(self, "DEFAULT_MODEL");
}

} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_openai_provider) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    auto cls = kx::kit::declare<OpenAIProvider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<OpenAIProvider> v, nb::object model, nb::object api_key,
           nb::object base_url, nb::object organization, nb::kwargs extras) {
            nb::module_ openai = kx::kit::import_client("openai", "openai", "OpenAIProvider");
            nb::object resolved = resolve_model(v.h, model);
            nb::object client = openai_client(openai, is_empty(api_key) ? nb::none() : api_key,
                                              base_url, organization);
            kx::kit::construct<OpenAIProvider>(v, std::move(resolved), std::move(client),
                                               std::move(extras), kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "base_url"_a.none() = nb::none(),
        "organization"_a.none() = nb::none(), "kwargs"_a);
    cls.attr("DEFAULT_MODEL") = OpenAIProvider::DEFAULT_MODEL;
    cls.def_ro("_model", &OpenAIProvider::model_);
    cls.def_ro("_client", &OpenAIProvider::client_);
    cls.def_ro("_kwargs", &OpenAIProvider::kwargs_);
}
