// korvex.infrastructure.llm_providers.vllm: VLLMProvider, registered as "vllm".
#include "infrastructure/llm_providers/openai_compatible.hpp"

KX_MODULE(korvex_infrastructure_llm_providers_vllm) {
    kx::llm_providers::define_compatible<struct VLLMProviderTag>(
        m, {"VLLMProvider", "vllm", "meta-llama/Llama-3.1-8B-Instruct", "http://127.0.0.1:8000/v1",
            "Adapter for a local vLLM server's OpenAI-compatible endpoint. Pattern: Adapter.", "zuko"});
}
