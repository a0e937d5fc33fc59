// PipelineEventBus: publish/subscribe by exact event type, handlers awaited one at a time.
#pragma once

#include <nanobind/nanobind.h>

namespace kx {
/// Defines PipelineEventBus (and the Handler alias) in the events module `m`.
void define_event_bus(nanobind::module_ m);
} // namespace kx
