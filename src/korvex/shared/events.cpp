// korvex.shared.events: the frozen event records a run publishes, PipelineWarning, and the
// PipelineEventBus (defined in event_bus.cpp). StageStarted and StageCompleted are the very types
// NodeStarted and NodeCompleted under a second name.
#include "shared/events.hpp"
#include "runtime/lifetime.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"
#include "shared/event_bus.hpp"

namespace kx::events {

// Each ClassRef gets its type when the module body below builds it; a Def whose keep is null gets
// no ClassRef and is reachable only from Python.
ClassRef NodeStarted{"korvex.shared.events"};
ClassRef NodeCompleted{"korvex.shared.events"};
ClassRef ConditionalRouteSelected{"korvex.shared.events"};
ClassRef GraphCompleted{"korvex.shared.events"};
ClassRef CheckpointSaveFailedWarning{"korvex.shared.events"};
ClassRef LLMFallbackEvent{"korvex.shared.events"};
ClassRef PipelineWarning{"korvex.shared.events"};

// PipelineWarning is the last type the module body stores, so once it is loaded every ClassRef
// above has been set too.
void load() {
    if (!PipelineWarning.loaded()) kx::import("korvex.shared.events");
}

nb::object node_started(nb::handle node_name, nb::handle run_id) {
    return rec::make(NodeStarted.get(), {node_name, run_id});
}

nb::object node_completed(nb::handle node_name, nb::handle run_id, double duration_ms) {
    // A failed float allocation gives a null, which steal makes invalid; the pending Python error
    // is raised from here.
    nb::object d = nb::steal(PyFloat_FromDouble(duration_ms));
    if (!d.is_valid()) throw nb::python_error();
    return rec::make(NodeCompleted.get(), {node_name, run_id, d});
}

nb::object conditional_route_selected(nb::handle src, nb::handle selected, nb::handle run_id) {
    return rec::make(ConditionalRouteSelected.get(), {src, selected, run_id});
}

nb::object graph_completed(nb::handle run_id, Py_ssize_t steps, double duration_ms) {
    // Both numbers are made before one check, so a failure of either raises the error it left set.
    nb::object s = nb::steal(PyLong_FromSsize_t(steps));
    nb::object d = nb::steal(PyFloat_FromDouble(duration_ms));
    if (!s.is_valid() || !d.is_valid()) throw nb::python_error();
    return rec::make(GraphCompleted.get(), {run_id, s, d});
}

namespace {
// One owned event per Parked kind, kept out of the collector's tracking while parked, and emptied
// by release_parked at finalisation.
PyObject* parked[PARKED_KINDS] = {}; ///< owned; untracked
bool parking_closed = false;         ///< the interpreter finalises: nothing is parked any more
bool parking_registered = false;

void release_parked() {
    // Closed before clearing, so no park() after this point stores an event that nothing would
    // ever release.
    parking_closed = true;
    for (PyObject*& p : parked)
        Py_CLEAR(p);
}

/// True when every field of `event` is an exact string, float or int.
bool holds_leaves(PyObject* event) {
    // Counts the pointer slots that follow the object header; for GraphCompleted, with three
    // fields, this is 3.
    size_t n = (size_t(Py_TYPE(event)->tp_basicsize) - sizeof(PyObject)) / sizeof(PyObject*);
    PyTypeObject *str = &PyUnicode_Type, *real = &PyFloat_Type, *whole = &PyLong_Type;
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = rec::peek(event, Py_ssize_t(i));
        // An unfilled field means the event is not a complete record, so it is not parked.
        if (!v) return false;
        PyTypeObject* t = Py_TYPE(v);
        // Exact str, float and int hold no references to other objects, so an untracked event with
        // only these fields cannot hide a cycle from the collector.
        if (t != str && t != real && t != whole) return false;
    }
    return true;
}
} // namespace

// The slot is left empty on every path: either its event moves into parked or the slot's reference
// is dropped.
void park(nb::object& slot, Parked kind) noexcept {
    PyObject* e = slot.ptr();
    if (!e) return;
    // The event is kept only when the slot is its sole holder and no event of this kind is parked
    // yet, so at most one event per kind waits.
    if (Py_REFCNT(e) == 1 && !parked[kind] && !parking_closed && holds_leaves(e)) {
        // The release hook is registered once, on the first event ever parked.
        if (!parking_registered) {
            parking_registered = true;
            kx::on_release(release_parked);
        }
        PyObject_GC_UnTrack(e);
        parked[kind] = slot.release().ptr();
        return;
    }
    slot = nb::object();
}

// A slot that already holds an event keeps it, and the parked one stays parked.
void unpark(nb::object& slot, Parked kind) noexcept {
    PyObject* e = parked[kind];
    if (!e || slot.is_valid()) return;
    parked[kind] = nullptr;
    // Tracking is restored before the slot owns the event again, mirroring the untrack in park().
    PyObject_GC_Track(e);
    slot = nb::steal(e);
}

nb::handle graph_completed(nb::object& slot, nb::handle run_id, Py_ssize_t steps,
                           double duration_ms) {
    PyObject* type = GraphCompleted.get();
    if (!slot.is_valid()) unpark(slot, PARKED_GRAPH_DONE);
    nb::object s = nb::steal(PyLong_FromSsize_t(steps));
    if (!s.is_valid()) throw nb::python_error();
    // Field 2 is duration_ms in GraphCompleted's order (run_id, steps, duration_ms); its float is
    // rewritten in place when nothing else holds it, while steps always gets a new int.
    nb::object d = duration_in(slot, type, 2, duration_ms);
    // The returned handle is borrowed from slot, so it stays valid only while slot holds this
    // event.
    return rec::refill(slot, type, {run_id, s, d});
}

nb::object checkpoint_save_failed_warning(nb::handle thread_id, nb::handle reason) {
    return rec::make(CheckpointSaveFailedWarning.get(), {thread_id, reason});
}

nb::object llm_fallback_event(nb::handle provider_tried, nb::handle provider_next,
                              nb::handle reason, nb::handle run_id) {
    return rec::make(LLMFallbackEvent.get(), {provider_tried, provider_next, reason, run_id});
}

nb::object pipeline_warning(nb::handle message, nb::handle stage) {
    return rec::make(PipelineWarning.get(), {message, stage});
}

} // namespace kx::events

KX_MODULE(korvex_shared_events) {
    using namespace kx;
    using rec::required;
    const char* mod = "korvex.shared.events";
    struct Def {
        const char* name;
        std::vector<rec::Field> fields;
        ClassRef* keep; ///< where C++ keeps the type, or nullptr
    };
    // The field order here is the order in which the C++ constructors above pass their values, so
    // the two must change together.
    const Def defs[] = {
        {"NodeStarted",
         {required("node_name", "str"), required("run_id", "str")},
         &events::NodeStarted},
        {"NodeCompleted",
         {required("node_name", "str"), required("run_id", "str"),
          required("duration_ms", "float")},
         &events::NodeCompleted},
        {"ConditionalRouteSelected",
         {required("src", "str"), required("selected", "str"), required("run_id", "str")},
         &events::ConditionalRouteSelected},
        {"GraphCompleted",
         {required("run_id", "str"), required("steps", "int"), required("duration_ms", "float")},
         &events::GraphCompleted},
        {"CheckpointSaveFailedWarning",
         {required("thread_id", "str"), required("reason", "str")},
         &events::CheckpointSaveFailedWarning},
        {"LLMFallbackEvent",
         {required("provider_tried", "str"), required("provider_next", "str"),
          required("reason", "str"), required("run_id", "str")},
         &events::LLMFallbackEvent},
        {"RetrievalCompleted",
         {required("run_id", "str"), required("chunks_found", "int"),
          required("duration_ms", "float")},
         nullptr},
        {"RerankCompleted",
         {required("run_id", "str"), required("chunks_in", "int"), required("chunks_out", "int"),
          required("duration_ms", "float")},
         nullptr},
        {"GenerationCompleted",
         {required("run_id", "str"), required("tokens_used", "int"),
          required("duration_ms", "float")},
         nullptr},
        {"PipelineWarning",
         {required("message", "str"), required("stage", "str")},
         &events::PipelineWarning},
    };
    for (const Def& d : defs) {
        nb::object t = rec::make_type({mod, d.name, d.fields, true});
        m.attr(d.name) = t;
        if (d.keep) d.keep->set(t.ptr());
    }
    // Every step of a graph run with a bus makes and drops these.
    for (PyObject* hot : {events::NodeStarted, events::NodeCompleted,
                          events::ConditionalRouteSelected, events::GraphCompleted})
        rec::recycle(hot);
    // The same type objects under a second name, so a handler subscribed to StageStarted gets
    // exactly the NodeStarted events.
    m.attr("StageStarted") = m.attr("NodeStarted");
    m.attr("StageCompleted") = m.attr("NodeCompleted");

    // PipelineEventBus lands in the same module, before __all__ names it below.
    kx::define_event_bus(m);

    kx::set_all(m, {"PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted",
                    "StageCompleted", "ConditionalRouteSelected", "GraphCompleted",
                    "CheckpointSaveFailedWarning", "LLMFallbackEvent", "RetrievalCompleted",
                    "RerankCompleted", "GenerationCompleted", "PipelineWarning"});
}
