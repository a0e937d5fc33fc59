// korvex.application.routing.base: the router port BaseRouter, re-exported. Loaded only when an
// application imports it.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_routing_base) {
    m.attr("BaseRouter") = kx::import("korvex.domain.interfaces.graph").attr("BaseRouter");
    kx::set_all(m, {"BaseRouter"});
}
