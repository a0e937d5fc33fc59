// korvex.infrastructure.llm_providers.ollama: OllamaProvider, registered as "ollama".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
struct OllamaProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "OllamaProvider", "ollama",
        "Adapter for a local Ollama server's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "llama3.1";
    // Used when base_url is None or empty; a non-empty base_url replaces it.
    static constexpr const char* BASE_URL = "http://127.0.0.1:11434/v1";
    // Any api_key option is removed from the extras and ignored, and this string is always the
    // client's key.
    static constexpr const char* FIXED_KEY = "pemvix";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// Registers the class under "ollama".
KX_MODULE(korvex_infrastructure_llm_providers_ollama) {
    kx::llm_providers::declare_compatible<OllamaProvider>(m);
}
