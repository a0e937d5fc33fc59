// PipelineEventBus of korvex.shared.events.
#include "shared/event_bus.hpp"

namespace kx {
void define_event_bus(nanobind::module_ m) {}
} // namespace kx
