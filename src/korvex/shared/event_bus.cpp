// PipelineEventBus of korvex.shared.events: handlers keyed by the exact event type, called one
// at a time in subscription order inside the publisher's own await. emit walks the bus's live
// list by position, so handlers added or removed during an emit are seen by that emit. Runs on
// the event loop's thread; the bus holds no lock and starts nothing.
#include "shared/event_bus.hpp"

#include "runtime/common.hpp"
#include "runtime/compat.hpp"
#include "runtime/instance.hpp"
#include "runtime/task.hpp"

namespace kx {
namespace {

using namespace nanobind::literals;

using kx::compat::dict_version;

/// The handler lists last found for a few event types, and the types found without a list (a
/// null list). Valid only while `handlers_` is the same dict at the same version: then the dict
/// still holds every remembered key and list, so the borrowed pointers are alive; a type found
/// without a list is only compared by address, and while the version stands no type can have
/// gained a list.
struct HandlerCache {
    static constexpr int SIZE = 8;
    PyObject* dict = nullptr; ///< the dict the entries were read from (compared, not owned)
    uint64_t version = 0;     ///< its version then
    PyObject* types[SIZE] = {};
    PyObject* lists[SIZE] = {};
    int next = 0; ///< slot the next entry replaces
};

struct PipelineEventBus {
    /// event type -> list of handlers in subscription order. Lists are created by subscribe and
    /// unsubscribe and never removed; emit only reads. Visited by the cycle collector.
    nb::dict handlers_;
    /// Spares publishers a dict lookup per event; touched with the GIL held.
    HandlerCache cache_;
    /// Spares publishers of the hot types even the search of cache_.
    detail::HotLists hot_;
};
static_assert(sizeof(nb::dict) == sizeof(PyObject*), "a dict handle is its pointer");

/// `handlers_.get(event_type)` as a borrowed reference; nullptr when the type has no list
/// (nb::python_error when the lookup raised).
PyObject* find_handlers(PipelineEventBus& bus, PyObject* event_type) {
    PyObject* table = bus.handlers_.ptr();
    if (!table) return nullptr; // a bus emptied by the collector
    HandlerCache& c = bus.cache_;
    uint64_t version = dict_version(table);
    if (c.dict == table && c.version == version) {
        for (int i = 0; i < HandlerCache::SIZE; ++i)
            if (c.types[i] == event_type) return c.lists[i];
    } else {
        // a dict that cannot be followed is looked up every time
        bool watched = kx::compat::watch_dict(table);
        c = HandlerCache{};
        c.dict = watched ? table : nullptr;
        c.version = dict_version(table);
    }
    PyObject* found = PyDict_GetItemWithError(table, event_type);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    // a key's __eq__ may have changed the dict during the lookup: remember only a clean result.
    // A type without a list is remembered too: subscribing it changes the dict's version.
    if (c.dict == table && c.version == dict_version(table)) {
        c.types[c.next] = event_type;
        c.lists[c.next] = found;
        c.next = (c.next + 1) % HandlerCache::SIZE;
    }
    return found;
}

/// The list of `event_type`, created empty when the table has none (borrowed reference).
nb::object handler_list(PipelineEventBus& bus, nb::handle event_type) {
    PyObject* table = bus.handlers_.ptr();
    PyObject* lst = PyDict_GetItemWithError(table, event_type.ptr());
    if (lst) return nb::borrow(lst);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list fresh;
    if (PyDict_SetItem(table, event_type.ptr(), fresh.ptr()) < 0) throw nb::python_error();
    return std::move(fresh);
}

void subscribe(PipelineEventBus& bus, nb::object event_type, nb::object handler) {
    nb::object lst = handler_list(bus, event_type);
    if (PyList_Check(lst.ptr())) {
        if (PyList_Append(lst.ptr(), handler.ptr()) < 0) throw nb::python_error();
    } else {
        lst.attr("append")(handler);
    }
}

void unsubscribe(PipelineEventBus& bus, nb::object event_type, nb::object handler) {
    handler_list(bus, event_type).attr("remove")(handler);
}

Task<void> emit_impl(nb::object self, PipelineEventBus* bus, nb::object event) {
    PyObject* found = find_handlers(*bus, (PyObject*)Py_TYPE(event.ptr()));
    if (!found) co_return;
    nb::object handlers = nb::borrow(found);
    Py_ssize_t pos = 0;
    while (nb::object pending = emit_step(handlers, event, pos))
        co_await pending;
}

/// Keeps the bus object alive in the coroutine (the parameters are copied into its frame).
Task<void> emit(nb::pointer_and_handle<PipelineEventBus> self, nb::object event) {
    return emit_impl(nb::borrow(self.h), self.p, std::move(event));
}

Task<void> emit_through_python(nb::object bus, nb::object event) {
    nb::object emitting = bus.attr("emit")(event);
    co_await emitting;
}

int bus_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    PipelineEventBus* bus = nb::inst_ptr<PipelineEventBus>(self);
    Py_VISIT(bus->handlers_.ptr());
    return 0;
}

int bus_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<PipelineEventBus>(self)->handlers_.clear();
    return 0;
}

/// The PipelineEventBus class, set once when korvex.shared.events loads (the module keeps it).
PyTypeObject* bus_type = nullptr;

PyType_Slot bus_slots[] = {
    {Py_tp_traverse, (void*)bus_traverse},
    {Py_tp_clear, (void*)bus_clear},
    {0, nullptr},
};

} // namespace

detail::HotLists* detail::hot_lists(void* state) {
    PipelineEventBus& bus = *static_cast<PipelineEventBus*>(state);
    bus.hot_.table_slot = reinterpret_cast<PyObject* const*>(&bus.handlers_);
    return &bus.hot_;
}

void detail::refresh_hot(void* state, HotLists& hot, int k, PyObject* type) {
    PipelineEventBus& bus = *static_cast<PipelineEventBus*>(state);
    PyObject* found = find_handlers(bus, type);
    // find_handlers() cached what it found (and what it found before) for this version of the
    // table when it could follow the table; so can the hot lists
    PyObject* table = bus.handlers_.ptr();
    if (!(table && bus.cache_.dict == table && bus.cache_.version == dict_version(table))) {
        hot.known = 0; // asked again next time
        hot.table = nullptr;
    } else if (!(table == hot.table && hot.version == bus.cache_.version)) {
        hot.table = table;
        hot.version = bus.cache_.version;
        hot.known = 1u << k;
    } else {
        hot.known |= 1u << k;
    }
    hot.lists[k] = found;
}

void* bus_state(nb::handle bus) { return kx::exact_instance<PipelineEventBus>(bus, bus_type); }

nb::object state_handlers(void* state, nb::handle event_type) {
    PyObject* found = find_handlers(*static_cast<PipelineEventBus*>(state), event_type.ptr());
    if (!found || (PyList_CheckExact(found) && PyList_GET_SIZE(found) == 0)) return nb::object();
    return nb::borrow(found);
}

nb::object bus_handlers(nb::handle bus, nb::handle event_type) {
    PipelineEventBus* p = kx::exact_instance<PipelineEventBus>(bus, bus_type);
    if (!p) return nb::none(); // another bus, or one never initialised: its `emit` decides
    return state_handlers(p, event_type);
}

namespace detail {

nb::object emit_walk(nb::handle handlers, nb::handle event, Py_ssize_t& pos) {
    PyObject* list = handlers.ptr();
    const bool is_list = PyList_Check(list);
    PyObject* args[2] = {nullptr, event.ptr()};
    for (;;) {
        nb::object handler;
        if (is_list) {
            if (pos >= PyList_GET_SIZE(list)) return nb::object();
            handler = nb::borrow(PyList_GET_ITEM(list, pos));
        } else {
            if (pos >= (Py_ssize_t)nb::len(handlers)) return nb::object();
            handler = handlers[nb::int_(pos)];
        }
        ++pos;
        PyObject* r = PyObject_Vectorcall(handler.ptr(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (r == Py_None) { // what a plain function gives
            Py_DECREF(r);
            continue;
        }
        if (!r) throw nb::python_error();
        nb::object result = nb::steal(r);
        if (is_coroutine(result)) return result;
    }
}

nb::object emit_result(PyObject* r, nb::handle handlers, nb::handle event, Py_ssize_t& pos) {
    if (!r) throw nb::python_error();
    nb::object result = nb::steal(r);
    if (is_coroutine(result)) return result;
    result = nb::object(); // any other result is dropped, not awaited
    return emit_walk(handlers, event, pos);
}

} // namespace detail

Task<void> emit_event(nb::object bus, nb::object event) {
    if (PipelineEventBus* p = kx::exact_instance<PipelineEventBus>(bus, bus_type))
        return emit_impl(std::move(bus), p, std::move(event));
    return emit_through_python(std::move(bus), std::move(event));
}

void define_event_bus(nb::module_ m) {
    auto cls = nb::class_<PipelineEventBus>(
        m, "PipelineEventBus",
        "Pub/sub bus for pipeline events.\n\nSRP: routes events to registered handlers. Does "
        "NOT know about stages or agents.",
        nb::type_slots(bus_slots));
    cls.def(nb::init<>())
        .def_rw("_handlers", &PipelineEventBus::handlers_)
        .def("subscribe", &subscribe, "event_type"_a.none(), "handler"_a.none(),
             "Call handler(event) for every emitted event of exactly event_type.\n\n"
             "Handlers run in subscription order; one subscribed twice is called twice. A "
             "handler may be a plain callable or return a coroutine, which emit awaits. "
             "Returns None.")
        .def("unsubscribe", &unsubscribe, "event_type"_a.none(), "handler"_a.none(),
             "Remove the first subscription of handler to event_type. Returns None.\n\n"
             "Raises ValueError when handler is not subscribed to that type.");
    def_async(cls, "emit", &emit, "event"_a.none(),
              "Call the handlers of the exact type of event, one after another, awaiting "
              "those that return a coroutine. Returns None.\n\n"
              "An exception of a handler leaves emit at once; the later handlers are not called.");
    bus_type = (PyTypeObject*)cls.ptr();

    nb::module_ typing = nb::module_::import_("typing");
    nb::object any = typing.attr("Any");
    nb::object returns = typing.attr("Optional")[typing.attr("Awaitable")[nb::none()]];
    nb::list params;
    params.append(any);
    m.attr("Handler") = typing.attr("Callable")[nb::make_tuple(params, returns)];
    nb::object E = typing.attr("TypeVar")("E");
    E.attr("__module__") = m.attr("__name__");
    m.attr("E") = E;
}

} // namespace kx
