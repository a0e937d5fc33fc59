// korvex.infrastructure.cache: the two caching decorators, CachedEmbedder and
// CachedPromptRegistry. Nothing in the library loads this package; it registers nothing.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_cache) {
    kx::reexport(
        m, {{"korvex.infrastructure.cache.cached_embedder", {"CachedEmbedder"}},
            {"korvex.infrastructure.cache.cached_prompt_registry", {"CachedPromptRegistry"}}});
}
