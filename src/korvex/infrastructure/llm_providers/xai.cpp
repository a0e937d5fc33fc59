// korvex.infrastructure.llm_providers.xai: XAIProvider, registered as "xai".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_xai) {
    kx::llm_providers::define_compatible<struct XAIProviderTag>(
        m, {"XAIProvider", "xai", "grok-2", "https://api.x.ai/v1",
            "Adapter for xAI's Grok via OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
