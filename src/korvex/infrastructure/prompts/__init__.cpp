// korvex.infrastructure.prompts: loads the prompt registry modules and offers their classes
// under the package's name.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_prompts) {
    kx::reexport(
        m, {{"korvex.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"}},
            {"korvex.infrastructure.prompts.file_registry", {"FilePromptRegistry"}},
            {"korvex.infrastructure.prompts.langsmith_registry", {"LangSmithPromptRegistry"}}});
}
