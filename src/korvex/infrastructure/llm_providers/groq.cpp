// korvex.infrastructure.llm_providers.groq: GroqProvider, registered as "groq".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_groq) {
    kx::llm_providers::define_compatible<struct GroqProviderTag>(
        m, {"GroqProvider", "groq", "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1",
            "Adapter for Groq's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
