// korvex.application.routing: the router port and the LLM router. The base module is not loaded
// here; BaseRouter comes from the domain's graph ports directly.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_routing) {
    m.attr("BaseRouter") = kx::import("korvex.domain.interfaces.graph").attr("BaseRouter");
    m.attr("LLMRouter") = kx::import("korvex.application.routing.llm_router").attr("LLMRouter");
    kx::set_all(m, {"BaseRouter", "LLMRouter"});
}
