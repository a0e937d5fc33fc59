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
               {"korvex.infrastructure.llm_providers.openai_compatible", {"OpenAICompatibleProvider"}},
               {"korvex.infrastructure.llm_providers.anthropic_provider", {"AnthropicProvider"}},
               {"korvex.infrastructure.llm_providers.gemini", {"GeminiProvider"}},
               {"korvex.infrastructure.llm_providers.azure", {"AzureOpenAIProvider"}},
               {"korvex.infrastructure.llm_providers.bedrock", {"BedrockProvider"}},
               {"korvex.infrastructure.llm_providers.groq", {"GroqProvider"}},
               {"korvex.infrastructure.llm_providers.together", {"TogetherProvider"}},
               {"korvex.infrastructure.llm_providers.deepseek", {"DeepSeekProvider"}},
               {"korvex.infrastructure.llm_providers.mistral", {"MistralProvider"}},
               {"korvex.infrastructure.llm_providers.fireworks", {"FireworksProvider"}},
               {"korvex.infrastructure.llm_providers.perplexity", {"PerplexityProvider"}},
               {"korvex.infrastructure.llm_providers.openrouter", {"OpenRouterProvider"}},
               {"korvex.infrastructure.llm_providers.xai", {"XAIProvider"}},
               {"korvex.infrastructure.llm_providers.ollama", {"OllamaProvider"}},
               {"korvex.infrastructure.llm_providers.vllm", {"VLLMProvider"}},
               {"korvex.infrastructure.llm_providers.lmstudio", {"LMStudioProvider"}},
               {"korvex.infrastructure.llm_providers.llama_cpp", {"LlamaCppProvider"}},
               {"korvex.infrastructure.llm_providers.hf_pipeline", {"HuggingFacePipelineProvider"}},
               {"korvex.infrastructure.llm_providers.fallback", {"FallbackChain"}},
           });
    kx::registry::llm().attr("register")("openai", m.attr("OpenAIProvider"));
}
