// korvex.infrastructure.llm_providers.fireworks: FireworksProvider, registered as "fireworks".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_fireworks) {
    kx::llm_providers::define_compatible<struct FireworksProviderTag>(
        m, {"FireworksProvider", "fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct", "https://api.fireworks.ai/inference/v1",
            "Adapter for Fireworks AI's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
