// korvex.infrastructure.llm_providers: loads the LLM provider modules, each of which registers its adapter under
// its short name as it loads, and offers their classes under the package's name.
#include "domain/reexport.hpp"

KX_MODULE(korvex_infrastructure_llm_providers) {
    kx::domain::reexport(m, {
                                {"korvex.infrastructure.llm_providers.fallback", {"FallbackChain"}},
                            });
}
