// korvex.infrastructure.llm_providers.openrouter: OpenRouterProvider, registered as "openrouter".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds only constants to OpenAICompatibleProvider and inherits its constructors. Unlike
// OpenAIProvider, whose second AdapterInfo field is null, this one fills it, so the adapter
// carries its own registration name.
struct OpenRouterProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "OpenRouterProvider", "openrouter",
        "Adapter for OpenRouter's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "openai/gpt-4o";
    static constexpr const char* BASE_URL = "https://openrouter.ai/api/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// The class goes in only as a template argument, so all of its Python binding happens inside
// declare_compatible.
KX_MODULE(korvex_infrastructure_llm_providers_openrouter) {
    kx::llm_providers::declare_compatible<OpenRouterProvider>(m);
}
