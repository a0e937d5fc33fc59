// korvex.infrastructure.llm_providers.together: TogetherProvider, registered as "together".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Holds no fields or methods of its own, only static constants. Requests and streaming come
// unchanged from the OpenAI-compatible base through the inherited constructors.
struct TogetherProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "TogetherProvider", "together",
        "Adapter for Together AI's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "meta-llama/Llama-3.3-70B-Instruct-Turbo";
    static constexpr const char* BASE_URL = "https://api.together.xyz/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// All binding of TogetherProvider to Python is left to declare_compatible, which gets the class
// only as a template argument.
KX_MODULE(korvex_infrastructure_llm_providers_together) {
    kx::llm_providers::declare_compatible<TogetherProvider>(m);
}
