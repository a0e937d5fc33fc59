// OpenAIProvider, the adapter of the OpenAI chat-completions interface (an AsyncOpenAI client),
// and the base of every provider that speaks the same interface: a class derived from it in C++
// builds its own client and keeps ainvoke/astream. Requests are built afresh for every call from
// three fields fixed at construction; calls share the client and take no lock. Everything runs
// on the caller's event loop with the GIL held. Failure texts pass through the kit's redaction
// (the key given to the constructor never appears in an Err or a raised error).
//
// A provider derived in C++ (an OpenAI-compatible vendor, Azure) builds its own client and
// inherits ainvoke/astream, the fields and their Python bindings:
//
//   struct Vendor : kx::llm_providers::OpenAIProvider {
//       static constexpr kx::kit::AdapterInfo info{"Vendor", nullptr, kDoc};
//       using OpenAIProvider::OpenAIProvider;
//   };
//   auto cls = kx::kit::declare<Vendor, kx::llm_providers::OpenAIProvider>(m);
//   cls.def("__init__", [](nb::pointer_and_handle<Vendor> v, nb::object model, nb::object key,
//                          nb::kwargs extras) {
//       nb::object client = ...;                             // its own client options
//       kx::kit::construct<Vendor>(v, kx::llm_providers::resolve_model(v.h, model),
//                                  std::move(client), std::move(extras), kx::kit::Secrets{key});
//   }, ...);
#pragma once

#include "infrastructure/kit/hosted.hpp"

#include <nanobind/nanobind.h>

namespace kx::llm_providers {
namespace nb = nanobind;

struct OpenAIProvider : kx::kit::HostedLLM {
    static constexpr kx::kit::AdapterInfo info{
        "OpenAIProvider", nullptr, // the provider package registers "openai" itself
        "Adapter for the OpenAI chat-completions API.\n"
        "SRP: wraps the AsyncOpenAI client into BaseLLMProvider. Does NOT manage prompts.\n"
        "Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "gpt-4o";

    /// `_model`: the model sent with every request; fixed at construction.
    nb::object model_;
    /// `_kwargs`: the constructor's extra request options; the provider never changes it.
    nb::dict kwargs_;
    // `_client` is the kit's client_: the client library's AsyncOpenAI (or a client of the same
    // interface), built by the constructor and shared by every call.

    KX_PY_FIELDS(kx::kit::HostedLLM, model_, kwargs_)

    OpenAIProvider(nb::object model, nb::object client, nb::dict kwargs,
                   kx::kit::Secrets secrets = {})
        : model_(std::move(model)), kwargs_(std::move(kwargs)) {
        client_ = std::move(client);
        secrets_ = std::move(secrets);
    }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs kwargs) override;
    nb::object astream(nb::object messages, nb::kwargs kwargs) override;
};

/// True for None, the empty text and other false values (an argument left "empty").
bool is_empty(nb::handle value);

/// `openai.AsyncOpenAI(api_key=..., base_url=..., organization=...)`, each passed as given
/// (None: the client's own default).
nb::object openai_client(nb::handle openai, nb::handle api_key, nb::handle base_url,
                         nb::handle organization);

/// The model a provider sends: `model` when it is non-empty text, else `self.DEFAULT_MODEL`
/// (read through the instance, so a subclass's constant wins). For constructors of subclasses.
nb::object resolve_model(nb::handle self, nb::handle model);

} // namespace kx::llm_providers
