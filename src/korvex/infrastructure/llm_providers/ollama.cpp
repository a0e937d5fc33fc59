// korvex.infrastructure.llm_providers.ollama: OllamaProvider, registered as "ollama".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_ollama) {
    kx::llm_providers::define_compatible<struct OllamaProviderTag>(
        m, {"OllamaProvider", "ollama", "llama3.1", "http://127.0.0.1:11434/v1",
            "Adapter for a local Ollama server's OpenAI-compatible endpoint. Pattern: Adapter.", "pemvix"});
}
