// korvex.infrastructure.llm_providers.azure: AzureOpenAIProvider, OpenAIProvider over the
// client library's AsyncAzureOpenAI (API version plus deployment). Only the constructor is its
// own; requests, replies, failures and their redaction are OpenAIProvider's. Registered as
// "azure".
#include "infrastructure/llm_providers/openai_provider.hpp"
#include "runtime/module.hpp"

namespace kx::llm_providers {
namespace {

// Differs from OpenAIProvider only in its info and its `__init__`; it inherits the base's
// constructors as they stand, so the fields and the request path are the base's.
struct AzureOpenAIProvider : OpenAIProvider {
    static constexpr kx::kit::AdapterInfo info{
        "AzureOpenAIProvider", "azure",
        "Adapter for Azure OpenAI.\n"
        "SRP: extends OpenAIProvider with Azure auth (API version + deployment).\n"
        "Does NOT extend OpenAICompatibleProvider: Azure authenticates differently.\n"
        "Pattern: Adapter."};
    using OpenAIProvider::OpenAIProvider;
};

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_azure) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    // Imported first so that OpenAIProvider's Python class is registered before `declare` names it
    // as the base of this one.
    kx::import("korvex.infrastructure.llm_providers.openai_provider");
    auto cls = kx::kit::declare<AzureOpenAIProvider, OpenAIProvider>(m);
    // None and "" count alike for model, api_key, endpoint and deployment; api_version goes to the
    // client unchanged, None included.
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<AzureOpenAIProvider> v, nb::object model, nb::object api_key,
           nb::object azure_endpoint, nb::object api_version, nb::object azure_deployment,
           nb::kwargs extras) {
            // The openai library is bound when a provider is constructed, not when this module
            // loads.
            nb::module_ openai = kx::kit::import_client("openai", "openai", "AzureOpenAIProvider");
            // Model choice: model "m1" wins over any deployment; model "" with deployment "dep1"
            // gives "dep1"; both empty gives DEFAULT_MODEL. An empty deployment is then filled
            // with that resolved name, so model "m1" alone also becomes deployment "m1".
            nb::object resolved = !is_empty(model)              ? model
                                  : !is_empty(azure_deployment) ? azure_deployment
                                                                : nb::getattr(v.h, "DEFAULT_MODEL");
            // An empty endpoint leaves it to the client (AZURE_OPENAI_ENDPOINT).
            nb::object client = kx::call(
                kx::attr(openai, KX_ID(AsyncAzureOpenAI)),
                kx::kw(KX_ID(api_key), is_empty(api_key) ? nb::none() : api_key),
                kx::kw(KX_ID(azure_endpoint),
                       is_empty(azure_endpoint) ? nb::none() : azure_endpoint),
                kx::kw(KX_ID(api_version), api_version),
                kx::kw(KX_ID(azure_deployment),
                       is_empty(azure_deployment) ? resolved : azure_deployment));
            // Secrets gets the api_key argument as passed, not the None the client received for an
            // empty one.
            kx::kit::construct<AzureOpenAIProvider>(v, std::move(resolved), std::move(client),
                                                    std::move(extras), kx::kit::Secrets{api_key});
        },
        "model"_a.none() = "", "api_key"_a.none() = "", "azure_endpoint"_a.none() = "",
        "api_version"_a.none() = "2024-08-01-preview", "azure_deployment"_a.none() = "",
        "kwargs"_a);
    cls.attr("DEFAULT_MODEL") = OpenAIProvider::DEFAULT_MODEL;
}
