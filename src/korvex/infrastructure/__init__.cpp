// korvex.infrastructure: the package of the concrete adapters. It loads nothing itself; each
// adapter package below it is loaded by the top package or by the application.
#include "runtime/module.hpp"

KX_MODULE(korvex_infrastructure) {
    m.attr("__doc__") =
        "Infrastructure layer \xe2\x80\x94 concrete adapters for all external dependencies.";
    kx::set_all(m, {});
}
