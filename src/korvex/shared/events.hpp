// The event records of korvex.shared.events from C++: the types the graph engine and the fallback
// chain publish, and constructors that fill every field in declared order without argument
// binding. The types exist once the module has loaded; the constructors load it on first use.
#pragma once

#include "runtime/class_ref.hpp"

#include <nanobind/nanobind.h>

namespace kx::events {
namespace nb = nanobind;

extern ClassRef NodeStarted; ///< owned for the process once loaded
extern ClassRef NodeCompleted; ///< owned for the process once loaded
extern ClassRef ConditionalRouteSelected; ///< owned for the process once loaded
extern ClassRef GraphCompleted; ///< owned for the process once loaded
extern ClassRef CheckpointSaveFailedWarning; ///< owned for the process once loaded
extern ClassRef LLMFallbackEvent; ///< owned for the process once loaded
extern ClassRef PipelineWarning; ///< owned for the process once loaded

/// Imports korvex.shared.events if it has not loaded yet. Never needed: the types above load it.
void load();

nb::object node_started(nb::handle node_name, nb::handle run_id);
nb::object node_completed(nb::handle node_name, nb::handle run_id, double duration_ms);
nb::object conditional_route_selected(nb::handle src, nb::handle selected, nb::handle run_id);
nb::object graph_completed(nb::handle run_id, Py_ssize_t steps, double duration_ms);
nb::object checkpoint_save_failed_warning(nb::handle thread_id, nb::handle reason);
nb::object llm_fallback_event(nb::handle provider_tried, nb::handle provider_next,
                              nb::handle reason, nb::handle run_id);
nb::object pipeline_warning(nb::handle message, nb::handle stage);

} // namespace kx::events
