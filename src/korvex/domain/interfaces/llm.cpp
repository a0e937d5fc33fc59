// korvex.domain.interfaces.llm: BaseLLMProvider, the nominal port of every LLM adapter. Python
// subclasses implement `ainvoke` with `async def` and `astream` as an async generator; the
// trampoline lets C++ callers reach them. The port's own bodies give None and an empty stream.
#include "domain/interfaces/llm.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = BaseLLMProvider;
KX_LLM_PROVIDER_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_llm) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseLLMProvider, LLMProviderTrampoline<>>(
        m, "BaseLLMProvider",
        "Contract for all LLM providers.\n\n"
        "SRP: generate text from a message list. Does NOT manage prompts or memory.\n"
        "Pattern: Strategy.");
    def_llm_provider_ops<BaseLLMProvider>(cls);
    kx::port::make_abstract(cls, {KX_LLM_PROVIDER_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"BaseLLMProvider"});
}
