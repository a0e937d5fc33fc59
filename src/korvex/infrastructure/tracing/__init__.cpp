// korvex.infrastructure.tracing: offers LangSmithTracer under the package's name. Neither this
// package nor its module loads with the top package; the application imports them.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_tracing) {
    m.attr("__doc__") = nb::none();
    kx::reexport(
        m, {{"korvex.infrastructure.tracing.langsmith_tracer", {"LangSmithTracer"}}});
}
