// korvex.infrastructure.llm_providers.azure: AzureOpenAIProvider, OpenAIProvider over the
// client library's AsyncAzureOpenAI (API version plus deployment). Only the constructor is its
// own; requests, replies and failures are OpenAIProvider's. Registered as "azure".
#include "infrastructure/llm_providers/openai_provider.hpp"
#include "infrastructure/overridable.hpp"
#include "runtime/module.hpp"
#include "shared/registry.hpp"

namespace kx::llm_providers {
struct AzureOpenAIProvider : OpenAIProvider {
    using OpenAIProvider::OpenAIProvider;
};
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_azure) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    using Alias = kx::infrastructure::OverridableLLM<AzureOpenAIProvider>;
    kx::import("korvex.infrastructure.llm_providers.openai_provider");

    nb::class_<AzureOpenAIProvider, OpenAIProvider, Alias> cls(
        m, "AzureOpenAIProvider",
        "Adapter for Azure OpenAI.\n"
        "SRP: extends OpenAIProvider with Azure auth (API version + deployment).\n"
        "Does NOT extend OpenAICompatibleProvider: Azure authenticates differently.\n"
        "Pattern: Adapter.");
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<AzureOpenAIProvider> v, nb::object model, nb::object api_key,
           nb::object azure_endpoint, nb::object api_version, nb::object azure_deployment,
           nb::kwargs extras) {
            nb::module_ openai = kx::require_module("openai", "openai", "AzureOpenAIProvider");
            nb::object resolved = !is_empty(model)              ? model
                                  : !is_empty(azure_deployment) ? azure_deployment
                                                                : nb::getattr(v.h, "DEFAULT_MODEL");
            // An empty endpoint leaves it to the client (AZURE_OPENAI_ENDPOINT).
            nb::object client = openai.attr("AsyncAzureOpenAI")(
                "api_key"_a = is_empty(api_key) ? nb::none() : api_key,
                "azure_endpoint"_a = is_empty(azure_endpoint) ? nb::none() : azure_endpoint,
                "api_version"_a = api_version,
                "azure_deployment"_a = is_empty(azure_deployment) ? resolved : azure_deployment);
            kx::infrastructure::construct<AzureOpenAIProvider, Alias>(v, std::move(resolved),
                                                               std::move(client),
                                                               std::move(extras));
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "azure_endpoint"_a.none() = "",
        "api_version"_a.none() = "2024-08-01-preview", "azure_deployment"_a.none() = "",
        "kwargs"_a);
    cls.attr("DEFAULT_MODEL") = OpenAIProvider::DEFAULT_MODEL;
    kx::set_all(m, {"AzureOpenAIProvider"});
    kx::registry::llm().attr("register")("azure", cls);
}
