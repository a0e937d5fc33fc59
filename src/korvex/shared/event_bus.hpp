// PipelineEventBus: publish/subscribe by exact event type, handlers awaited one at a time.
#pragma once

#include "runtime/compat.hpp"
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

namespace detail {
/// The handler lists of the event types that publishers ask about again and again, numbered by
/// the publishers, kept by each bus for every publisher: valid while the bus's table is `table`
/// at `version` (the table then holds every list, so the borrowed pointers are alive).
struct HotLists {
    static constexpr int SIZE = 4;
    PyObject* const* table_slot = nullptr; ///< where the bus holds its table now
    PyObject* table = nullptr;             ///< the table the lists were found in (not owned)
    uint64_t version = 0;                  ///< its version then
    PyObject* lists[SIZE] = {};            ///< borrowed from the table; null: no list
    unsigned known = 0;                    ///< bit k: lists[k] holds for table at version
};

/// The hot lists of the bus with state `state` (from bus_state()).
HotLists* hot_lists(void* state);

/// Fills entry `k` (standing for `type`) of the hot lists of the bus with state `state`.
void refresh_hot(void* state, HotLists& hot, int k, PyObject* type);
} // namespace detail

/// state_handlers() for a publisher that asks one bus about the same few event types again and
/// again (a graph run): an answer costs a comparison while the bus's table stays unchanged.
class HandlerView {
  public:
    static constexpr int SIZE = detail::HotLists::SIZE;

    /// A view of the bus with state `state` (from bus_state()), which the caller keeps alive.
    explicit HandlerView(void* state)
        : state_(state), hot_(state ? detail::hot_lists(state) : nullptr) {}

    /// state_handlers(state, type); `k` (below SIZE) stands for `type` in every call, by every
    /// publisher on any bus.
    nanobind::object get(int k, PyObject* type) {
        detail::HotLists& h = *hot_;
        if (!(h.known >> k & 1u) || *h.table_slot != h.table ||
            compat::dict_version(h.table) != h.version)
            detail::refresh_hot(state_, h, k, type);
        PyObject* l = h.lists[k];
        if (!l || (PyList_CheckExact(l) && PyList_GET_SIZE(l) == 0)) return nanobind::object();
        return nanobind::borrow(l);
    }

  private:
    void* state_;
    detail::HotLists* hot_;
};

namespace detail {
/// emit_step() for any list of handlers and any handler.
nanobind::object emit_walk(nanobind::handle handlers, nanobind::handle event, Py_ssize_t& pos);
/// emit_step() after a handler gave `r` (a new reference, null on an error), neither None nor
/// known to be nothing to await.
nanobind::object emit_result(PyObject* r, nanobind::handle handlers, nanobind::handle event,
                             Py_ssize_t& pos);
} // namespace detail

/// Calls the handlers of `handlers` from position `pos` on with `event`, reading the list's
/// length before each call, until one returns a coroutine: returns it (to be awaited before the
/// next step) with `pos` past its handler; an invalid object when the walk is over. Plain Python
/// functions returning None, the usual handlers, are called here in line.
inline nanobind::object emit_step(nanobind::handle handlers, nanobind::handle event,
                                  Py_ssize_t& pos) {
    PyObject* list = handlers.ptr();
    if (PyList_CheckExact(list)) {
        PyObject* args[2] = {nullptr, event.ptr()};
        while (pos < PyList_GET_SIZE(list)) {
            PyObject* h = PyList_GET_ITEM(list, pos);
            if (!Py_IS_TYPE(h, &PyFunction_Type)) break;
            ++pos;
            // held for the call: the handler may unsubscribe itself
            Py_INCREF(h);
            // a Python function reports its errors consistently: its own entry is called
            // directly, without the generic call's checks
            PyObject* r = reinterpret_cast<PyFunctionObject*>(h)->vectorcall(
                h, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            Py_DECREF(h);
            if (r != Py_None) return detail::emit_result(r, handlers, event, pos);
            Py_DECREF(r);
        }
        if (pos >= PyList_GET_SIZE(list)) return nanobind::object();
    }
    return detail::emit_walk(handlers, event, pos);
}
} // namespace kx
