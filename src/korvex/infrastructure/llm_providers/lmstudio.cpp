// korvex.infrastructure.llm_providers.lmstudio: LMStudioProvider, registered as "lmstudio".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
struct LMStudioProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "LMStudioProvider", "lmstudio",
        "Adapter for the LM Studio local server's OpenAI-compatible endpoint. Pattern: Adapter."};
    // The model sent when no model is given.
    static constexpr const char* DEFAULT_MODEL = "local-model";
    // Taken as the endpoint whenever base_url is None or empty.
    static constexpr const char* BASE_URL = "http://127.0.0.1:1234/v1";
    // Defining FIXED_KEY makes declare_compatible drop any api_key option and pass this string to
    // compatible_args, so every client gets this key.
    static constexpr const char* FIXED_KEY = "qarbenty";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

KX_MODULE(korvex_infrastructure_llm_providers_lmstudio) {
    kx::llm_providers::declare_compatible<LMStudioProvider>(m);
}
