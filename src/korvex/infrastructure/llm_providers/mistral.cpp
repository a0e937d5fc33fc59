// korvex.infrastructure.llm_providers.mistral: MistralProvider, registered as "mistral".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
struct MistralProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "MistralProvider", "mistral",
        "Adapter for Mistral AI's OpenAI-compatible endpoint. Pattern: Adapter."};
    // Replaces a None or empty model argument.
    static constexpr const char* DEFAULT_MODEL = "mistral-large-latest";
    // Because this endpoint is non-empty, a provider built without a key gives the client an empty
    // key rather than None, so OPENAI_API_KEY is never sent here.
    static constexpr const char* BASE_URL = "https://api.mistral.ai/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

KX_MODULE(korvex_infrastructure_llm_providers_mistral) {
    kx::llm_providers::declare_compatible<MistralProvider>(m);
}
