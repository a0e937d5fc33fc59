// korvex.infrastructure.llm_providers.deepseek: DeepSeekProvider, registered as "deepseek".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_deepseek) {
    kx::llm_providers::define_compatible<struct DeepSeekProviderTag>(
        m, {"DeepSeekProvider", "deepseek", "deepseek-chat", "https://api.deepseek.com/v1",
            "Adapter for DeepSeek's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
