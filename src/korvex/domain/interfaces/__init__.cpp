// korvex.domain.interfaces: the ports under one path. Loading it loads the port modules in order
// (llm, embedder, vector_store, reranker, chunker, retriever, prompt_registry, graph) and
// re-exports the very classes they define.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_domain_interfaces) {
    kx::reexport(
        m, {
               {"korvex.domain.interfaces.llm", {"BaseLLMProvider"}},
               {"korvex.domain.interfaces.embedder", {"BaseEmbedder"}},
               {"korvex.domain.interfaces.vector_store", {"VectorStoreAdapter"}},
               {"korvex.domain.interfaces.reranker", {"BaseReranker"}},
               {"korvex.domain.interfaces.chunker", {"BaseChunker"}},
               {"korvex.domain.interfaces.retriever", {"BaseRetriever"}},
               {"korvex.domain.interfaces.prompt_registry", {"BasePromptRegistry"}},
               {"korvex.domain.interfaces.graph", {"BaseNode", "BaseRouter", "BaseCheckpointer"}},
           });
}
