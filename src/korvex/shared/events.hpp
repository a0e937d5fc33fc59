// The event records of korvex.shared.events from C++: the types the graph engine and the fallback
// chain publish, and constructors that fill every field in declared order without argument
// binding. The types exist once the module has loaded; the constructors load it on first use.
#pragma once

#include "runtime/class_ref.hpp"
#include "runtime/record.hpp"

#include <nanobind/nanobind.h>

namespace kx::events {
namespace nb = nanobind;

extern ClassRef NodeStarted;                 ///< owned for the process once loaded
extern ClassRef NodeCompleted;               ///< owned for the process once loaded
extern ClassRef ConditionalRouteSelected;    ///< owned for the process once loaded
extern ClassRef GraphCompleted;              ///< owned for the process once loaded
extern ClassRef CheckpointSaveFailedWarning; ///< owned for the process once loaded
extern ClassRef LLMFallbackEvent;            ///< owned for the process once loaded
extern ClassRef PipelineWarning;             ///< owned for the process once loaded

/// Imports korvex.shared.events if it has not loaded yet. Never needed: the types above load it.
void load();

nb::object node_started(nb::handle node_name, nb::handle run_id);
nb::object node_completed(nb::handle node_name, nb::handle run_id, double duration_ms);
nb::object conditional_route_selected(nb::handle src, nb::handle selected, nb::handle run_id);
nb::object graph_completed(nb::handle run_id, Py_ssize_t steps, double duration_ms);
/// The slots of a graph run, one per kind of event it publishes again and again. Between runs
/// their events are parked: park() keeps the event of a slot that nothing else holds and whose
/// fields are strings and numbers only (so it keeps nothing else alive), out of the collector's
/// sight; unpark() gives it to the next run's empty slot, whose first refill swaps its fields.
enum Parked { PARKED_STARTED, PARKED_COMPLETED, PARKED_ROUTED, PARKED_GRAPH_DONE, PARKED_KINDS };
void park(nb::object& slot, Parked kind) noexcept;
void unpark(nb::object& slot, Parked kind) noexcept;

/// A new float for a duration, or the one `event` (held by `slot` alone, of exactly `type`) holds
/// at `field` with the new value written into it when nothing else holds that float either.
inline nb::object duration_in(nb::handle slot_event, PyObject* type, Py_ssize_t field, double ms) {
    PyObject* e = slot_event.ptr();
    if (e && Py_REFCNT(e) == 1 && Py_TYPE(e) == (PyTypeObject*)type) {
        PyObject* d = rec::peek(e, field);
        if (d && PyFloat_CheckExact(d) && Py_REFCNT(d) == 1) {
            reinterpret_cast<PyFloatObject*>(d)->ob_fval = ms;
            return nb::borrow(d);
        }
    }
    PyObject* d = PyFloat_FromDouble(ms);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

/// The same events kept in `slot` by a publisher that makes one after another of a type: the
/// event in `slot` is refilled in place when nothing else holds it any more (rec::refill); an
/// empty slot takes the parked event of its kind. The result is borrowed from `slot`.
inline nb::handle node_started(nb::object& slot, nb::handle node_name, nb::handle run_id) {
    if (!slot.is_valid()) unpark(slot, PARKED_STARTED);
    return rec::refill(slot, NodeStarted.get(), {node_name, run_id});
}

inline nb::handle node_completed(nb::object& slot, nb::handle node_name, nb::handle run_id,
                                 double duration_ms) {
    PyObject* type = NodeCompleted.get();
    if (!slot.is_valid()) unpark(slot, PARKED_COMPLETED);
    nb::object d = duration_in(slot, type, 2, duration_ms);
    return rec::refill(slot, type, {node_name, run_id, d});
}

inline nb::handle conditional_route_selected(nb::object& slot, nb::handle src, nb::handle selected,
                                             nb::handle run_id) {
    return rec::refill(slot, ConditionalRouteSelected.get(), {src, selected, run_id});
}

nb::handle graph_completed(nb::object& slot, nb::handle run_id, Py_ssize_t steps,
                           double duration_ms);

nb::object checkpoint_save_failed_warning(nb::handle thread_id, nb::handle reason);
nb::object llm_fallback_event(nb::handle provider_tried, nb::handle provider_next,
                              nb::handle reason, nb::handle run_id);
nb::object pipeline_warning(nb::handle message, nb::handle stage);

} // namespace kx::events
