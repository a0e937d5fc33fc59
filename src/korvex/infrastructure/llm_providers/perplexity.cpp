// korvex.infrastructure.llm_providers.perplexity: PerplexityProvider, registered as "perplexity".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds only constants and the inherited constructors. Its AdapterInfo names the adapter itself,
// while the base OpenAIProvider leaves that field null and is entered by its package.
struct PerplexityProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "PerplexityProvider", "perplexity",
        "Adapter for Perplexity's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "sonar";
    static constexpr const char* BASE_URL = "https://api.perplexity.ai";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// The module body does nothing except pass the class, as a template argument, to
// declare_compatible.
KX_MODULE(korvex_infrastructure_llm_providers_perplexity) {
    kx::llm_providers::declare_compatible<PerplexityProvider>(m);
}
