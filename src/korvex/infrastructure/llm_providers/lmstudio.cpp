// korvex.infrastructure.llm_providers.lmstudio: LMStudioProvider, registered as "lmstudio".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_lmstudio) {
    kx::llm_providers::define_compatible<struct LMStudioProviderTag>(
        m, {"LMStudioProvider", "lmstudio", "local-model", "http://127.0.0.1:1234/v1",
            "Adapter for the LM Studio local server's OpenAI-compatible endpoint. Pattern: Adapter.", "qarbenty"});
}
