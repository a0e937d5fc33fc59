// korvex.infrastructure.rerankers: loads the reranker modules (each registers its reranker) and
// offers their classes under the package's name. The pass-through reranker (noop_reranker) is
// not loaded here: it registers only once the application imports it.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_rerankers) {
    kx::reexport(
        m, {{"korvex.infrastructure.rerankers.cohere_reranker", {"CohereReranker"}},
            {"korvex.infrastructure.rerankers.cross_encoder", {"CrossEncoderReranker"}}});
}
