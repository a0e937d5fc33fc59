// korvex.application: the application layer (graph engine, pipeline, stages, agents).
#include "runtime/module.hpp"

KX_MODULE(korvex_application) {}
