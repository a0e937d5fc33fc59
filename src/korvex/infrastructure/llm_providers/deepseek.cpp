// korvex.infrastructure.llm_providers.deepseek: DeepSeekProvider, registered as "deepseek".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds only its own info, DEFAULT_MODEL and BASE_URL to OpenAICompatibleProvider, whose
// constructors it reuses unchanged.
struct DeepSeekProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "DeepSeekProvider", "deepseek",
        "Adapter for DeepSeek's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "deepseek-chat";
    static constexpr const char* BASE_URL = "https://api.deepseek.com/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

KX_MODULE(korvex_infrastructure_llm_providers_deepseek) {
    // The whole Python class comes from declare_compatible, with this type as its template
    // argument.
    kx::llm_providers::declare_compatible<DeepSeekProvider>(m);
}
