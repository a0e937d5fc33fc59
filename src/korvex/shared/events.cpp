// korvex.shared.events: event records, PipelineWarning and the PipelineEventBus.
#include "runtime/module.hpp"
#include "shared/event_bus.hpp"

KX_MODULE(korvex_shared_events) { kx::define_event_bus(m); }
