// korvex.infrastructure.llm_providers: loads the LLM provider adapter modules, each of which registers its
// adapter under its short name as it loads.
#include "runtime/module.hpp"

KX_MODULE(korvex_infrastructure_llm_providers) { kx::set_all(m, {}); }
