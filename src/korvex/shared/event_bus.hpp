// PipelineEventBus: publish/subscribe by exact event type, handlers awaited one at a time.
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

namespace kx {
/// Defines PipelineEventBus (and the Handler alias) in the events module `m`.
void define_event_bus(nanobind::module_ m);

/// Publishes `event` on `bus` from C++ and finishes when every handler has run. A bus whose
/// type is exactly PipelineEventBus is walked directly (no Python call); any other object is
/// published through `await bus.emit(event)`.
Task<void> emit_event(nanobind::object bus, nanobind::object event);
} // namespace kx
