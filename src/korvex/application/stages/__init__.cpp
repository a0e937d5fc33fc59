// korvex.application.stages: the stages of a query graph, their modules loaded in this order.
// BaseMerger is reached through korvex.application.stages.aggregator only.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_stages) {
    // Each entry pairs a submodule path with the names that are copied from it onto this package.
    struct Entry {
        const char* module;
        std::initializer_list<const char*> names;
    };
    // Submodules are imported in the order listed here; the aggregator entry gives two names,
    // AggregatorStage and DefaultMerger.
    const Entry entries[] = {
        {"korvex.application.stages.retriever", {"RetrieverStage"}},
        {"korvex.application.stages.reranker", {"RerankerStage"}},
        {"korvex.application.stages.generator", {"GeneratorStage"}},
        {"korvex.application.stages.prompt_loader", {"PromptLoaderStage"}},
        {"korvex.application.stages.parallel", {"ParallelStage"}},
        {"korvex.application.stages.aggregator", {"AggregatorStage", "DefaultMerger"}},
    };
    for (const Entry& e : entries) {
        nb::module_ sub = kx::import(e.module);
        // Each name is bound to the very object the submodule holds, so both paths reach the same
        // class.
        for (const char* n : e.names)
            m.attr(n) = sub.attr(n);
    }
    // BaseMerger is absent from this export list, as from the entries above.
    kx::set_all(m, {"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage",
                    "ParallelStage", "AggregatorStage", "DefaultMerger"});
}
