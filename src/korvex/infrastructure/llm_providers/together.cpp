// korvex.infrastructure.llm_providers.together: TogetherProvider, registered as "together".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_together) {
    kx::llm_providers::define_compatible<struct TogetherProviderTag>(
        m, {"TogetherProvider", "together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "https://api.together.xyz/v1",
            "Adapter for Together AI's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
