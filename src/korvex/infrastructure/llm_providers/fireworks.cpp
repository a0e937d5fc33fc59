// korvex.infrastructure.llm_providers.fireworks: FireworksProvider, registered as "fireworks".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds only its own info, DEFAULT_MODEL and BASE_URL to OpenAICompatibleProvider and reuses the
// base's constructors.
struct FireworksProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "FireworksProvider", "fireworks",
        "Adapter for Fireworks AI's OpenAI-compatible endpoint. Pattern: Adapter."};
    // A full account-scoped model path, not a short model name.
    static constexpr const char* DEFAULT_MODEL = "accounts/fireworks/models/llama-v3p3-70b-instruct";
    static constexpr const char* BASE_URL = "https://api.fireworks.ai/inference/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

KX_MODULE(korvex_infrastructure_llm_providers_fireworks) {
    // The Python class is built entirely by declare_compatible from this type.
    kx::llm_providers::declare_compatible<FireworksProvider>(m);
}
