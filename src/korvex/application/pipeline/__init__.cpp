// korvex.application.pipeline: the pipeline builder.
#include "runtime/module.hpp"

KX_MODULE(korvex_application_pipeline) {
    // Imports the builder submodule, so it loads whenever this package is imported.
    m.attr("PipelineBuilder") =
        kx::import("korvex.application.pipeline.builder").attr("PipelineBuilder");
    kx::set_all(m, {"PipelineBuilder"});
}
