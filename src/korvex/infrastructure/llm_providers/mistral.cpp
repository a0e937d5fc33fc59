// korvex.infrastructure.llm_providers.mistral: MistralProvider, registered as "mistral".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_mistral) {
    kx::llm_providers::define_compatible<struct MistralProviderTag>(
        m, {"MistralProvider", "mistral", "mistral-large-latest", "https://api.mistral.ai/v1",
            "Adapter for Mistral AI's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
