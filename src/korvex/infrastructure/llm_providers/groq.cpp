// korvex.infrastructure.llm_providers.groq: GroqProvider, registered as "groq".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds constants only. Since it has no FIXED_KEY, declare_compatible gives it an __init__ that
// takes model, api_key and base_url.
struct GroqProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "GroqProvider", "groq",
        "Adapter for Groq's OpenAI-compatible endpoint. Pattern: Adapter."};
    // The model sent when the model argument is None or empty.
    static constexpr const char* DEFAULT_MODEL = "llama-3.3-70b-versatile";
    // The endpoint used whenever base_url is None or empty.
    static constexpr const char* BASE_URL = "https://api.groq.com/openai/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

KX_MODULE(korvex_infrastructure_llm_providers_groq) {
    kx::llm_providers::declare_compatible<GroqProvider>(m);
}
