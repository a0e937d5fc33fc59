// korvex.infrastructure.embedders: loads the embedder adapter modules, each of which registers its
// adapter under its short name as it loads.
#include "runtime/module.hpp"

KX_MODULE(korvex_infrastructure_embedders) { kx::set_all(m, {}); }
