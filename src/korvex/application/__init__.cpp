// korvex.application: the application layer's public names gathered from its packages and
// modules, which it loads in a fixed order (agents, indexer, pipeline, stages, routing,
// factories). Every name is the very object its module defines.
#include "runtime/module.hpp"

KX_MODULE(korvex_application) {
    struct Source {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const Source sources[] = {
        {"korvex.application.agents", {"RAGAgent", "RAGAgentBuilder"}},
        {"korvex.application.indexer", {"Indexer"}},
        {"korvex.application.pipeline", {"PipelineBuilder"}},
        {"korvex.application.stages",
         {"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage",
          "ParallelStage", "AggregatorStage"}},
        {"korvex.application.routing", {"BaseRouter", "LLMRouter"}},
        {"korvex.application.factories",
         {"LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory",
          "ChunkerFactory"}},
    };
    for (const Source& s : sources) {
        nb::module_ sub = kx::import(s.module);
        for (const char* n : s.names) m.attr(n) = sub.attr(n);
    }
    kx::set_all(m, {"RAGAgent", "RAGAgentBuilder", "PipelineBuilder", "RetrieverStage",
                    "RerankerStage", "GeneratorStage", "PromptLoaderStage", "ParallelStage",
                    "AggregatorStage", "BaseRouter", "LLMRouter", "LLMFactory", "EmbedderFactory",
                    "VectorStoreFactory", "RerankerFactory", "ChunkerFactory", "Indexer"});
}
