// korvex.domain.entities.reranker_config: RerankerConfig, the settings of one reranking step.
// A plain mutable record; reached through this module only (no package re-exports it).
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* RerankerConfig = nullptr; ///< set once when the module loads
} // namespace

PyObject* reranker_config_type() {
    return detail::loaded(&RerankerConfig, "korvex.domain.entities.reranker_config");
}
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_reranker_config) {
    namespace rec = kx::rec;
    kx::keep(&kx::entities::RerankerConfig, kx::entities::detail::define(
        m, rec::TypeSpec{"korvex.domain.entities.reranker_config",
                         "RerankerConfig",
                         {rec::with_default("top_n", nb::int_(5), "int"),
                          rec::with_default("score_threshold", nb::float_(0.0), "float"),
                          rec::with_default("model", nb::str(""), "str")},
                         false,
                         "Configuration for any reranker.\n\n"
                         "SRP: holds reranking parameters. Does NOT execute logic."}));
    kx::set_all(m, {"RerankerConfig"});
}
