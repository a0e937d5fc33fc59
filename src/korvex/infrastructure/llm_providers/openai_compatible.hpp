// OpenAICompatibleProvider, the base of every service that speaks the OpenAI chat-completions
// interface at an endpoint of its own, and declare_compatible(), which makes the class of one
// hosted vendor or local server from its constants. The services add nothing but constants (a
// local server also a fixed placeholder key); ainvoke and astream are OpenAIProvider's. A
// vendor module:
//
//   struct GroqProvider : kx::llm_providers::OpenAICompatibleProvider {
//       static constexpr kx::kit::AdapterInfo info{"GroqProvider", "groq", "Adapter for ..."};
//       static constexpr const char* DEFAULT_MODEL = "llama-3.3-70b-versatile";
//       static constexpr const char* BASE_URL = "https://api.groq.com/openai/v1";
//       using OpenAICompatibleProvider::OpenAICompatibleProvider;
//   };
//   KX_MODULE(korvex_infrastructure_llm_providers_groq) {
//       kx::llm_providers::declare_compatible<GroqProvider>(m);
//   }
//
// A local server adds `static constexpr const char* FIXED_KEY`: it then takes no key (an
// `api_key` option, which a configuration document always passes, is accepted and ignored).
#pragma once

#include "infrastructure/llm_providers/openai_provider.hpp"
#include "runtime/module.hpp"

namespace kx::llm_providers {

struct OpenAICompatibleProvider : OpenAIProvider {
    static constexpr kx::kit::AdapterInfo info{
        "OpenAICompatibleProvider", nullptr,
        "Base for any vendor exposing the OpenAI chat-completions wire format.\n"
        "SRP: hosts BASE_URL + DEFAULT_MODEL class constants. Does NOT duplicate OpenAI logic.\n"
        "Pattern: Adapter (thin extension of OpenAIProvider).\n"
        "To add a new compatible vendor: subclass, set DEFAULT_MODEL and BASE_URL. Done."};
    using OpenAIProvider::OpenAIProvider;
};

/// What OpenAICompatibleProvider's constructor hands to OpenAIProvider's: the model (argument,
/// else the class's DEFAULT_MODEL), the endpoint (argument, else the class's BASE_URL, else
/// None), the key, and `organization` taken out of the extras. Without a key, a provider with
/// an endpoint of its own gives the client an empty key, so that the OPENAI_API_KEY of the
/// environment never goes to another service.
struct CompatibleArgs {
    nb::object model, api_key, base_url, organization;
};
CompatibleArgs compatible_args(nb::handle self, nb::handle model, nb::handle api_key,
                               nb::handle base_url, nb::dict& extras);

/// Builds `T` for a bound __init__: binds openai (the install error names OpenAIProvider),
/// builds its client from `a` and constructs the provider, the key among its secrets.
template <class T>
void construct_compatible(nb::pointer_and_handle<T> v, CompatibleArgs a, nb::dict extras) {
    nb::module_ openai = kx::kit::import_client("openai", "openai", "OpenAIProvider");
    nb::object client = openai_client(openai, a.api_key, a.base_url, a.organization);
    kx::kit::construct<T>(v, std::move(a.model), std::move(client), std::move(extras),
                          kx::kit::Secrets{a.api_key});
}

/// Declares the service class `T` in module `m`: the names the module imports, the class with
/// its entry in the LLM registry under T::info.registry, its constructor, DEFAULT_MODEL and
/// BASE_URL. A vendor module publishes no export list.
template <class T> void declare_compatible(nb::module_ m) {
    using namespace nb::literals;
    nb::object base = kx::import("korvex.infrastructure.llm_providers.openai_compatible")
                          .attr("OpenAICompatibleProvider");
    nb::object registry = kx::import("korvex.shared.registry").attr("AdapterRegistry");
    m.attr("OpenAICompatibleProvider") = base;
    m.attr("AdapterRegistry") = registry;
    auto cls = kx::kit::declare<T, OpenAICompatibleProvider>(m);
    if constexpr (requires { T::FIXED_KEY; }) {
        cls.def(
            "__init__",
            [](nb::pointer_and_handle<T> v, nb::object model, nb::object base_url,
               nb::kwargs kwargs) {
                nb::dict extras = nb::borrow<nb::dict>(kwargs);
                if (PyDict_DelItemString(extras.ptr(), "api_key") < 0) PyErr_Clear();
                nb::str key(T::FIXED_KEY);
                construct_compatible<T>(v, compatible_args(v.h, model, key, base_url, extras),
                                        extras);
            },
            "model"_a.none() = "", "base_url"_a.none() = "", "kwargs"_a);
    } else {
        cls.def(
            "__init__",
            [](nb::pointer_and_handle<T> v, nb::object model, nb::object api_key,
               nb::object base_url, nb::kwargs kwargs) {
                nb::dict extras = nb::borrow<nb::dict>(kwargs);
                construct_compatible<T>(
                    v, compatible_args(v.h, model, api_key, base_url, extras), extras);
            },
            "model"_a.none() = "", "api_key"_a.none() = "", "base_url"_a.none() = "",
            "kwargs"_a);
    }
    cls.attr("DEFAULT_MODEL") = T::DEFAULT_MODEL;
    cls.attr("BASE_URL") = T::BASE_URL;
    if (PyObject_DelAttrString(m.ptr(), "__all__") < 0) PyErr_Clear();
}

} // namespace kx::llm_providers
