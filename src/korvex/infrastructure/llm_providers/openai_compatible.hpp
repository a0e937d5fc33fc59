// OpenAICompatibleProvider, the base of every service that speaks the OpenAI chat-completions
// interface at an endpoint of its own, and the one declaration from which each hosted vendor
// and each local server is made: its class, constants, documentation and registry name. The
// vendors add nothing but constants (and the local servers a fixed placeholder key); ainvoke
// and astream are OpenAIProvider's. A vendor module is one call:
//
//   KX_MODULE(korvex_infrastructure_llm_providers_groq) {
//       kx::llm_providers::define_compatible<struct Groq>(m, {"GroqProvider", "groq", ...});
//   }
#pragma once

#include "infrastructure/llm_providers/openai_provider.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/registry.hpp"

namespace kx::llm_providers {

struct OpenAICompatibleProvider : OpenAIProvider {
    using OpenAIProvider::OpenAIProvider;
};

/// One OpenAI-compatible service.
struct CompatibleInfo {
    const char* cls;           ///< class name
    const char* name;          ///< registry name, also the module's last component
    const char* default_model; ///< DEFAULT_MODEL
    const char* base_url;      ///< BASE_URL
    const char* doc;           ///< class documentation
    const char* fixed_key;     ///< the placeholder key of a local server; nullptr for a hosted one
};

/// What OpenAICompatibleProvider's constructor hands to OpenAIProvider's: the model (argument,
/// else the class's DEFAULT_MODEL), the endpoint (argument, else the class's BASE_URL, else
/// None) and the key. Without a key, a provider with an endpoint of its own gives the client an
/// empty key, so that the OPENAI_API_KEY of the environment never goes to another service.
struct CompatibleArgs {
    nb::object model, api_key, base_url, organization;
};
CompatibleArgs compatible_args(nb::handle self, nb::handle model, nb::handle api_key,
                               nb::handle base_url, nb::dict& extras);

/// Binds the openai library (install error naming OpenAIProvider) and builds the client.
nb::object compatible_client(const CompatibleArgs& a);

/// Defines the class of one service in module `m` (a subclass of OpenAICompatibleProvider with
/// its constructor, constants and documentation), adds the names the module imports, and
/// registers the class under its name as the module's last step. `Tag` makes the C++ type.
template <class Tag> void define_compatible(nb::module_ m, const CompatibleInfo& info) {
    using namespace nb::literals;
    struct Service : OpenAICompatibleProvider {
        using OpenAICompatibleProvider::OpenAICompatibleProvider;
    };
    using Alias = kx::infrastructure::OverridableLLM<Service>;
    nb::module_ base = kx::import("korvex.infrastructure.llm_providers.openai_compatible");
    m.attr("OpenAICompatibleProvider") = base.attr("OpenAICompatibleProvider");
    m.attr("AdapterRegistry") = kx::import("korvex.shared.registry").attr("AdapterRegistry");
    nb::class_<Service, OpenAICompatibleProvider, Alias> cls(m, info.cls, info.doc);
    if (info.fixed_key) {
        // A local server: no key parameter; an `api_key` option is accepted and ignored.
        nb::str key(info.fixed_key);
        cls.def(
            "__init__",
            [key](nb::pointer_and_handle<Service> v, nb::object model, nb::object base_url,
                  nb::kwargs kwargs) {
                nb::dict extras = nb::borrow<nb::dict>(kwargs);
                if (PyDict_DelItemString(extras.ptr(), "api_key") < 0) PyErr_Clear();
                CompatibleArgs a = compatible_args(v.h, model, key, base_url, extras);
                nb::object client = compatible_client(a);
                kx::infrastructure::construct<Service, Alias>(v, std::move(a.model), std::move(client),
                                                       std::move(extras));
            },
            "model"_a.none() = "", "base_url"_a.none() = "", "kwargs"_a);
    } else {
        cls.def(
            "__init__",
            [](nb::pointer_and_handle<Service> v, nb::object model, nb::object api_key,
               nb::object base_url, nb::kwargs kwargs) {
                nb::dict extras = nb::borrow<nb::dict>(kwargs);
                CompatibleArgs a = compatible_args(v.h, model, api_key, base_url, extras);
                nb::object client = compatible_client(a);
                kx::infrastructure::construct<Service, Alias>(v, std::move(a.model), std::move(client),
                                                       std::move(extras));
            },
            "model"_a.none() = "", "api_key"_a.none() = "", "base_url"_a.none() = "",
            "kwargs"_a);
    }
    cls.attr("DEFAULT_MODEL") = info.default_model;
    cls.attr("BASE_URL") = info.base_url;
    kx::registry::llm().attr("register")(info.name, cls);
}

} // namespace kx::llm_providers
