// korvex.infrastructure.llm_providers.openrouter: OpenRouterProvider, registered as "openrouter".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_openrouter) {
    kx::llm_providers::define_compatible<struct OpenRouterProviderTag>(
        m, {"OpenRouterProvider", "openrouter", "openai/gpt-4o", "https://openrouter.ai/api/v1",
            "Adapter for OpenRouter's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
