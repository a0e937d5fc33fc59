// korvex.infrastructure.retrievers: loads the retriever modules and offers their classes under
// the package's name. The web-search retriever is not loaded here.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_retrievers) {
    kx::reexport(
        m, {{"korvex.infrastructure.retrievers.vector_retriever", {"VectorRetriever"}},
            {"korvex.infrastructure.retrievers.hybrid_retriever", {"HybridRetriever"}}});
}
