// korvex.application: the application layer's public names, taken from its packages and modules
// in this order. A module that is not in the module table is skipped, with its names.
#include "runtime/module.hpp"

#include <string_view>

namespace {

bool in_table(std::string_view name) {
    for (const kx::ModuleEntry& e : kx::module_table())
        if (name == e.name) return true;
    return false;
}

} // namespace

KX_MODULE(korvex_application) {
    struct Entry {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const Entry entries[] = {
        {"korvex.application.agents", {"RAGAgent", "RAGAgentBuilder"}},
        {"korvex.application.indexer", {}},
        {"korvex.application.pipeline", {"PipelineBuilder"}},
        {"korvex.application.stages",
         {"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage", "ParallelStage",
          "AggregatorStage"}},
        {"korvex.application.routing", {"BaseRouter", "LLMRouter"}},
        {"korvex.application.factories",
         {"LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory",
          "ChunkerFactory"}},
    };
    nb::list all;
    for (const Entry& e : entries) {
        if (!in_table(e.module)) continue;
        nb::module_ sub = kx::import(e.module);
        for (const char* n : e.names) {
            m.attr(n) = sub.attr(n);
            all.append(n);
        }
    }
    // Indexer closes the list although its module loads second.
    if (in_table("korvex.application.indexer")) {
        m.attr("Indexer") = kx::import("korvex.application.indexer").attr("Indexer");
        all.append("Indexer");
    }
    m.attr("__all__") = all;
}
