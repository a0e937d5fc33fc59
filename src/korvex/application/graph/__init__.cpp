// korvex.application.graph: the graph engine's public names gathered from its six modules, which
// load in the order builder, channels, compiled, edges, node, state.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_graph) {
    struct From {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const From table[] = {
        {"korvex.application.graph.builder", {"GraphBuilder"}},
        {"korvex.application.graph.channels",
         {"overwrite", "append", "extend", "merge_dict", "add_messages"}},
        {"korvex.application.graph.compiled", {"CompiledGraph"}},
        {"korvex.application.graph.edges", {"Edge", "ConditionalEdge"}},
        {"korvex.application.graph.node", {"node", "START", "END"}},
        {"korvex.application.graph.state", {"RAGState", "IndexingContext", "merge_state"}},
    };
    for (const From& f : table) {
        nb::module_ sub = kx::import(f.module);
        // Binding copies no object: a name reached through this package is the submodule's own
        // object, so for example an identity check against the builder module's GraphBuilder
        // holds.
        for (const char* n : f.names)
            m.attr(n) = sub.attr(n);
    }
    // These are the same fifteen names the table copies, listed in a different order; the list is
    // written out by hand, so a name added to the table must also be added here.
    kx::set_all(m, {"GraphBuilder", "CompiledGraph", "overwrite", "append", "extend", "merge_dict",
                    "add_messages", "Edge", "ConditionalEdge", "node", "START", "END", "RAGState",
                    "IndexingContext", "merge_state"});
}
