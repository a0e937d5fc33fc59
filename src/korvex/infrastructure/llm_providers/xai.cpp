// korvex.infrastructure.llm_providers.xai: XAIProvider, registered as "xai".
#include "infrastructure/llm_providers/openai_compatible.hpp"

namespace {
// Static constants on top of OpenAICompatibleProvider, with its constructors inherited.
// AdapterInfo gives the name the adapter is registered under.
struct XAIProvider : kx::llm_providers::OpenAICompatibleProvider {
    static constexpr kx::kit::AdapterInfo info{
        "XAIProvider", "xai",
        "Adapter for xAI's Grok via OpenAI-compatible endpoint. Pattern: Adapter."};
    static constexpr const char* DEFAULT_MODEL = "grok-2";
    static constexpr const char* BASE_URL = "https://api.x.ai/v1";
    using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
} // namespace

// Passes the class to declare_compatible, which carries out all of its Python binding.
KX_MODULE(korvex_infrastructure_llm_providers_xai) {
    kx::llm_providers::declare_compatible<XAIProvider>(m);
}
