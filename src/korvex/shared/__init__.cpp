// korvex.shared: the kernel's public names gathered from its four modules, loaded in order.
#include "runtime/module.hpp"

// Imports four submodules one after another and copies each listed name from its submodule onto
// this module, then sets __all__ to every copied name in that same order.
KX_MODULE(korvex_shared) {
    const char* modules[] = {"korvex.shared.errors", "korvex.shared.events", "korvex.shared.result",
                             "korvex.shared.registry"};
    // names[i] lists what comes from modules[i]: both arrays must keep the same order and length,
    // since the loop bound 4 indexes both.
    const std::initializer_list<const char*> names[] = {
        {"KorvexError", "ConfigError", "GraphConfigError", "GraphError", "GraphRecursionError",
         "PipelineError", "RetrievalError", "GenerationError", "EmbeddingError",
         "VectorStoreError", "RerankError", "ChunkingError", "PromptError", "RouterError",
         "CheckpointError", "RegistryError"},
        {"PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted", "StageCompleted",
         "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning",
         "LLMFallbackEvent", "RetrievalCompleted", "RerankCompleted", "GenerationCompleted",
         "PipelineWarning"},
        {"Ok", "Err", "Result"},
        {"TypedRegistry", "AdapterRegistry"},
    };
    nb::list all;
    for (int i = 0; i < 4; ++i) {
        nb::module_ sub = kx::import(modules[i]);
        for (const char* n : names[i]) {
            m.attr(n) = sub.attr(n);
            all.append(n);
        }
    }
    m.attr("__all__") = all;
}
