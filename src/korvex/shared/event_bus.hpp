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

/// For publishers that build an event only when someone listens, and walk the handlers without a
/// coroutine frame of their own. On a bus that is exactly a PipelineEventBus: the handler list of
/// exactly `event_type`, or an invalid object when none is subscribed (nothing to publish). On
/// any other bus: None (publish through emit_event). Walk a list with emit_step:
///
///   Py_ssize_t pos = 0;
///   while (nb::object pending = kx::emit_step(handlers, event, pos)) co_await pending;
///
/// which is exactly `await bus.emit(event)`.
nanobind::object bus_handlers(nanobind::handle bus, nanobind::handle event_type);

/// The state behind `bus` when it is exactly a constructed PipelineEventBus, else nullptr. For a
/// publisher that asks one bus, which it holds a reference to, about many event types.
void* bus_state(nanobind::handle bus);

/// bus_handlers() on a bus given by its state from bus_state() (whose bus is held alive).
nanobind::object state_handlers(void* state, nanobind::handle event_type);

/// Calls the handlers of `handlers` from position `pos` on with `event`, reading the list's
/// length before each call, until one returns a coroutine: returns it (to be awaited before the
/// next step) with `pos` past its handler; an invalid object when the walk is over.
nanobind::object emit_step(nanobind::handle handlers, nanobind::handle event, Py_ssize_t& pos);
} // namespace kx
