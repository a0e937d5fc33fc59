// korvex.infrastructure.llm_providers.perplexity: PerplexityProvider, registered as "perplexity".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_perplexity) {
    kx::llm_providers::define_compatible<struct PerplexityProviderTag>(
        m, {"PerplexityProvider", "perplexity", "sonar", "https://api.perplexity.ai",
            "Adapter for Perplexity's OpenAI-compatible endpoint. Pattern: Adapter.", nullptr});
}
