// korvex.infrastructure.llm_providers: loads the LLM provider modules, each of which registers its adapter under
// its short name as it loads, and offers their classes under the package's name. The package
// itself enters OpenAIProvider under "openai", after every module has loaded. No outside client
// library is loaded.
#include "runtime/reexport.hpp"
#include "shared/registry.hpp"

KX_MODULE(korvex_infrastructure_llm_providers) {
    kx::reexport(
        m, {
               {"korvex.infrastructure.llm_providers.openai_provider", {"OpenAIProvider"}},
               {"korvex.infrastructure.llm_providers.llama_cpp", {"LlamaCppProvider"}},
               {"korvex.infrastructure.llm_providers.hf_pipeline", {"HuggingFacePipelineProvider"}},
               {"korvex.infrastructure.llm_providers.fallback", {"FallbackChain"}},
           });
    kx::registry::llm().attr("register")("openai", m.attr("OpenAIProvider"));
}
