// korvex.shared.events: event records, PipelineWarning and the PipelineEventBus.
#include "runtime/module.hpp"

KX_MODULE(korvex_shared_events) {}
