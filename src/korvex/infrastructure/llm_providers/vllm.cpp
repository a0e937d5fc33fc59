// korvex.infrastructure.llm_providers.vllm: VLLMProvider, registered as "vllm".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Adds only static constants to the base. Among the compatible providers shown, it alone declares
// FIXED_KEY.
struct VLLMProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "VLLMProvider", "vllm",
        "Adapter for a local vLLM server's OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "meta-llama/Llama-3.1-8B-Instruct";
    // A loopback address: requests reach port 8000 on the machine running this process, so a
    // server has to be listening there.
    static constexpr const char* BASE_URL = "http://127.0.0.1:8000/v1";
    static constexpr const char* FIXED_KEY = "zuko";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// Declaration goes wholly through declare_compatible, which receives the class only as a template
// argument.
KX_MODULE(korvex_infrastructure_llm_providers_vllm) {
    kx::llm_providers::declare_compatible<VLLMProvider>(m);
}
