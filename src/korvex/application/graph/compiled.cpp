// korvex.application.graph.compiled: CompiledGraph, the run of a state graph (ainvoke) and its
// streaming form (astream). Errors inside the loop of nodes become Err in ainvoke; loading the
// checkpoint, routing out of START and the completion events are outside that loop and propagate.
// Cancellation (not an ordinary Exception) always propagates. Without an event bus a run reads no
// clock and draws no run id, since nobody could see either.
#include "application/graph/compiled.hpp"
#include "application/graph/deep_copy.hpp"
#include "application/graph/edges.hpp"
#include "application/graph/node.hpp"
#include "runtime/call.hpp"
#include "runtime/compat.hpp"
#include "runtime/instance.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"
#include "runtime/task.hpp"
#include "shared/errors.hpp"
#include "shared/event_bus.hpp"
#include "shared/events.hpp"
#include "shared/result.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace kx::graph {

PyObject* CompiledGraphType = nullptr;

namespace {

constexpr int32_t UNRESOLVED = -3; ///< a routed name whose vertex is looked up when it is left
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// `self.<name>(args...)` without a bound-method object.
nb::object call_method(PyObject* name, nb::handle self, nb::handle a) {
    PyObject* args[3] = {nullptr, self.ptr(), a.ptr()};
    PyObject* r =
        PyObject_VectorcallMethod(name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_method(PyObject* name, nb::handle self, nb::handle a, nb::handle b) {
    PyObject* args[4] = {nullptr, self.ptr(), a.ptr(), b.ptr()};
    PyObject* r =
        PyObject_VectorcallMethod(name, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

/// Inside a catch block: the Python exception object of the error being handled when it is an
/// ordinary error (an Exception); anything else (cancellation, KeyboardInterrupt, ...) is
/// rethrown. C++ exceptions are translated as they would be on leaving the coroutine.
nb::object ordinary_error() {
    nb::object error;
    try {
        throw;
    } catch (nb::python_error& e) {
        error = nb::borrow(e.value());
    } catch (...) {
        kx::detail::set_python_error(std::current_exception(), "coroutine");
        nb::python_error translated;
        error = nb::borrow(translated.value());
    }
    if (!PyObject_TypeCheck(error.ptr(), (PyTypeObject*)PyExc_Exception)) throw;
    return error;
}

CompiledGraph& graph_of(nb::handle self) { return *nb::inst_ptr<CompiledGraph>(self); }

/// The run id of one run, drawn when the first event needs it.
struct RunId {
    nb::object id;
    nb::handle get() {
        if (!id.is_valid()) {
            unsigned char random16[16];
            kx::random_bytes_gil(random16, 16);
            id = kx::uuid4_text(random16);
        }
        return id;
    }
};

/// The position of a run: the current name and its vertex (NO_EDGE: the name has no edges).
struct Pos {
    nb::object name; ///< invalid: the run ends
    int32_t v;
};

int32_t find_vertex(const CompiledGraph& g, nb::handle name) {
    PyObject* i = PyDict_GetItemWithError(g.index_.ptr(), name.ptr());
    if (!i) {
        if (PyErr_Occurred()) throw nb::python_error();
        return CompiledGraph::NO_EDGE;
    }
    return (int32_t)PyLong_AsLong(i);
}

KX_HOT bool limit_reached(const CompiledGraph& g, int64_t steps) {
    if (!g.limit_generic_) return steps >= g.limit_;
    nb::object s = nb::int_(steps);
    int r = PyObject_RichCompareBool(s.ptr(), g.max_steps_.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

[[noreturn]] void raise_recursion(const CompiledGraph& g, const char* tail) {
    nb::str msg = nb::str("Graph exceeded max_steps={}{}").format(g.max_steps_, tail);
    raise_message(kx::errors::GraphRecursionError, msg);
}

/// `nodes[name]`; KeyError(name) when the table has no such entry.
nb::object lookup_node(const CompiledGraph& g, nb::handle name) {
    PyObject* table = g.nodes_.ptr();
    if (PyDict_CheckExact(table)) {
        PyObject* n = PyDict_GetItemWithError(table, name.ptr());
        if (n) return nb::borrow(n);
        if (!PyErr_Occurred()) {
            nb::object error = nb::borrow(PyExc_KeyError)(name); // a tuple name stays one argument
            PyErr_SetObject(PyExc_KeyError, error.ptr());
        }
        throw nb::python_error();
    }
    PyObject* n = PyObject_GetItem(table, name.ptr());
    if (!n) throw nb::python_error();
    return nb::steal(n);
}

/// The node of the position: `nodes[name]`, remembered by the vertex while the node table is
/// an unchanged dict.
KX_HOT nb::object node_at(const CompiledGraph& g, const Pos& pos) {
    PyObject* table = g.nodes_.ptr();
    if (pos.v < 0 || !g.nodes_followed_) return lookup_node(g, pos.name);
    const Vertex& v = g.vertices_[pos.v];
    uint64_t version = kx::compat::dict_version(table);
    if (v.node.is_valid() && v.node_version == version) return v.node;
    nb::object n = lookup_node(g, pos.name);
    if (kx::compat::dict_version(table) == version) { // no key's __eq__ changed the table
        FunctionNode* fn = kx::exact_instance<FunctionNode>(n, FunctionNodeType);
        v.node_fn = fn ? fn->fn_ : nb::object();
        v.node_type = nullptr;
        v.own_dict = nullptr;
        v.own_dict_at = nullptr;
        v.node = n;
        v.node_version = version;
    }
    return n;
}

/// `fn(*args)`. A Python function is entered through its own vectorcall: it always gives a result
/// or sets an error, which the generic call would check again.
KX_HOT inline PyObject* call_vector(PyObject* fn, PyObject* const* args, size_t nargsf) {
    vectorcallfunc f = PyFunction_Check(fn) ? ((PyFunctionObject*)fn)->vectorcall : nullptr;
    if (!f) return PyObject_Vectorcall(fn, args, nargsf, nullptr);
    PyObject* r = f(fn, args, nargsf, nullptr);
    if (!r && !PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "a function returned NULL without setting an error");
    return r;
}

/// A version tag that still stands for the class's current attributes (CPython clears it, or
/// on 3.10 and 3.11 its flag, whenever an attribute of the class or of a base changes).
inline bool version_valid(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return t->tp_version_tag != 0;
}

/// How nodes of one class are run.
enum class RunCall : uint8_t {
    METHOD,   ///< `node.run(state)` through attribute lookup
    FUNCTION, ///< the class's `run` is a Python function: `run(node, state)`
    BODY,     ///< the class's `run` is a C++ node's own body: called without Python
};

/// What was found for one class at one version of it. Holds its class and function (strong), so
/// neither address can be reused while the entry stands.
struct RunEntry {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    RunCall call = RunCall::METHOD;
    PyObject* run = nullptr;
    kx::interfaces::RunBody body = nullptr;
};

/// Node classes met lately, by the bits of their address: most graphs use a handful of them.
/// Touched with the GIL held; emptied when the interpreter finalises.
RunEntry run_entries[16];

void drop_run_entries() {
    for (RunEntry& e : run_entries) {
        RunEntry gone = e;
        e = RunEntry{};
        Py_XDECREF(gone.type);
        Py_XDECREF(gone.run);
    }
}

/// How to run a node of class `t`, looked up once per class and version of the class.
const RunEntry& run_entry(PyTypeObject* t) {
    RunEntry& e = run_entries[(uintptr_t(t) >> 5) & 15];
    if (e.type == t && e.tag == t->tp_version_tag && version_valid(t)) return e;
    PyObject* run =
        t->tp_getattro == PyObject_GenericGetAttr ? _PyType_Lookup(t, KX_ID(run)) : nullptr;
    RunEntry found{t, t->tp_version_tag, RunCall::METHOD, nullptr, nullptr};
    if (run && PyFunction_Check(run)) {
        found.call = RunCall::FUNCTION;
        found.run = run;
    } else if (run) {
        if ((found.body = kx::interfaces::run_body(run, t))) found.call = RunCall::BODY;
    }
    static bool registered = (kx::on_release(drop_run_entries), true);
    (void)registered;
    Py_XINCREF(found.type);
    Py_XINCREF(found.run);
    Py_XDECREF(e.type);
    Py_XDECREF(e.run);
    e = found;
    if (!version_valid(t)) e.tag = 0; // not remembered: looked up again next time
    return e;
}

/// False when `node` may hold a `run` of its own, which would hide the class's. Reads the
/// instance's attribute dict (an instance that keeps its attributes inline gets one made, as
/// `vars(node)` would do, once per node). `v`: the vertex whose node `node` is, or null; below
/// Python 3.12 it remembers a dict found without `run` until the dict changes.
inline bool no_own_run(PyObject* node, const Vertex* v) {
    if (Py_TYPE(node)->tp_dictoffset == 0) return true;
#if PY_VERSION_HEX < 0x030C0000
    // still no dict, or the same dict unchanged, where the node keeps it (once the dict is
    // made, the interpreter keeps no attribute of the node anywhere else)
    if (v && v->own_dict_at && v->node.ptr() == node) {
        PyObject* known = *v->own_dict_at;
        if (known == v->own_dict &&
            (!known || kx::compat::dict_version(known) == v->own_dict_version))
            return true;
    }
#endif
    PyObject** where = _PyObject_GetDictPtr(node);
    if (!where) return false;
    PyObject* dict = *where;
    if (!dict) {
#if PY_VERSION_HEX < 0x030C0000
        if (v && v->node.ptr() == node) {
            v->own_dict = nullptr;
            v->own_dict_at = where;
        }
#endif
        return true;
    }
    if (!PyDict_CheckExact(dict)) return false;
#if PY_VERSION_HEX < 0x030C0000
    const uint64_t version = kx::compat::dict_version(dict);
#endif
    if (PyDict_GetItemWithError(dict, KX_ID(run))) return false;
    if (PyErr_Occurred()) throw nb::python_error();
#if PY_VERSION_HEX < 0x030C0000
    if (v && v->node.ptr() == node) { // a key's __eq__ that changed the dict changed its version
        v->own_dict = dict;
        v->own_dict_version = version;
        v->own_dict_at = where;
    }
#endif
    return true;
}

/// A node's coroutine that the run started itself and that suspended: hands out the value it
/// yielded first, then passes every send, throw and close on to the coroutine, as `yield from`
/// does. The run starts a node's coroutine in place so that one that finishes at once (most
/// nodes) is never handed to the event loop machinery.
struct Resumed {
    PyObject_HEAD PyObject* coro; ///< strong
    PyObject* first;              ///< strong until handed out
};

PyTypeObject* ResumedType = nullptr;

PySendResult resumed_send(PyObject* self, PyObject* arg, PyObject** out) {
    auto* r = (Resumed*)self;
    if (r->first) {
        *out = std::exchange(r->first, nullptr);
        return PYGEN_NEXT;
    }
    return PyIter_Send(r->coro, arg, out);
}

/// The result of a send as an iterator method gives it: the value, or nullptr with
/// StopIteration(value) or the error set.
PyObject* resumed_result(PySendResult s, PyObject* out) {
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
        Py_DECREF(out);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    return nullptr;
}

PyObject* resumed_next(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult s = resumed_send(self, Py_None, &out);
    return resumed_result(s, out);
}

PyObject* resumed_send_method(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult s = resumed_send(self, arg, &out);
    return resumed_result(s, out);
}

PyObject* resumed_throw(PyObject* self, PyObject* args) {
    auto* r = (Resumed*)self;
    Py_CLEAR(r->first);
    PyObject* meth = PyObject_GetAttrString(r->coro, "throw");
    if (!meth) return nullptr;
    PyObject* out = PyObject_Call(meth, args, nullptr);
    Py_DECREF(meth);
    return out;
}

PyObject* resumed_close(PyObject* self, PyObject*) {
    auto* r = (Resumed*)self;
    Py_CLEAR(r->first);
    return PyObject_CallMethod(r->coro, "close", nullptr);
}

PyObject* resumed_await(PyObject* self) { return Py_NewRef(self); }

int resumed_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = (Resumed*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(r->coro);
    Py_VISIT(r->first);
    return 0;
}

int resumed_clear(PyObject* self) {
    auto* r = (Resumed*)self;
    Py_CLEAR(r->coro);
    Py_CLEAR(r->first);
    return 0;
}

void resumed_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    resumed_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef resumed_methods[] = {
    {"send", (PyCFunction)resumed_send_method, METH_O, nullptr},
    {"throw", (PyCFunction)resumed_throw, METH_VARARGS, nullptr},
    {"close", (PyCFunction)resumed_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot resumed_slots[] = {
    {Py_tp_dealloc, (void*)resumed_dealloc},
    {Py_tp_traverse, (void*)resumed_traverse},
    {Py_tp_clear, (void*)resumed_clear},
    {Py_tp_iter, (void*)resumed_await},
    {Py_tp_iternext, (void*)resumed_next},
    {Py_tp_methods, (void*)resumed_methods},
    {Py_am_await, (void*)resumed_await},
    {Py_am_send, (void*)resumed_send},
    {0, nullptr},
};

PyType_Spec resumed_spec = {"korvex.application.graph.compiled._Resumed", sizeof(Resumed), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, resumed_slots};

/// Starts `coro`, a node's Python coroutine, on the caller's stack. True with `*value` set when
/// it finished at once; false with `coro` replaced by what the run must await to go on.
KX_HOT bool start_in_place(nb::object& coro, nb::object* value) {
    PyObject* out = nullptr;
    PySendResult s = PyIter_Send(coro.ptr(), Py_None, &out);
    if (s == PYGEN_RETURN) {
        *value = nb::steal(out);
        return true;
    }
    if (s == PYGEN_ERROR) throw nb::python_error();
    auto* r = PyObject_GC_New(Resumed, ResumedType);
    if (!r) {
        Py_DECREF(out);
        throw nb::python_error();
    }
    r->coro = coro.release().ptr();
    r->first = out;
    PyObject_GC_Track((PyObject*)r);
    coro = nb::steal((PyObject*)r);
    return false;
}

/// What a run hands its coroutine to await: a Python awaitable, or a C++ task (the own body of a
/// node bound in C++).
struct Await {
    nb::object object;
    Task<nb::object> task;
};

/// What vertex `v` (or NO_EDGE) knows of `node`, its node: the function to call, borrowed (a
/// function node's function, or with `*method` set the `run` function of the node's class while
/// the class is unchanged); else null.
inline PyObject* known_function(const CompiledGraph& g, int32_t v, nb::handle node, bool* method) {
    if (v < 0) return nullptr;
    const Vertex& here = g.vertices_[v];
    if (here.node.ptr() != node.ptr()) return nullptr;
    PyTypeObject* t = here.node_type;
    if (!t) return here.node_fn.ptr();
    if (Py_TYPE(node.ptr()) != t || here.node_tag != t->tp_version_tag || !version_valid(t))
        return nullptr;
    *method = true;
    return here.node_fn.ptr();
}

/// Starts the node's step: what awaiting gives its next state. A function node's function is
/// called, a Python class's `run` found once per class, a C++ node's own body called directly.
/// Vertex `v` remembers the function it found for the next runs.
KX_HOT void node_call(const CompiledGraph& g, int32_t v, nb::handle node, nb::handle state,
                      Await& out) {
    PyObject* n = node.ptr();
    PyObject* r = nullptr;
    const Vertex* here = v >= 0 ? &g.vertices_[v] : nullptr;
    bool method = false;
    PyObject* fn = known_function(g, v, node, &method);
    if (!fn) {
        if (FunctionNode* f = kx::exact_instance<FunctionNode>(node, FunctionNodeType))
            fn = f->fn_.ptr();
    }
    if (fn && !method) {
        PyObject* args[2] = {nullptr, state.ptr()};
        Py_INCREF(fn); // held through the call, whatever the call does to the node's vertex
        r = call_vector(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
        Py_DECREF(fn);
    } else if (fn && no_own_run(n, here)) {
        PyObject* args[2] = {n, state.ptr()};
        Py_INCREF(fn);
        r = call_vector(fn, args, 2);
        Py_DECREF(fn);
    } else {
        const RunEntry& e = run_entry(Py_TYPE(n));
        if (e.call == RunCall::FUNCTION && here && here->node.ptr() == n && e.tag != 0 &&
            e.type == Py_TYPE(n)) { // remembered by the vertex for the next runs
            here->node_fn = nb::borrow(e.run);
            here->node_type = e.type;
            here->node_tag = e.tag;
        }
        if (e.call == RunCall::FUNCTION && no_own_run(n, here)) {
            PyObject* args[2] = {n, state.ptr()};
            r = call_vector(e.run, args, 2);
        } else if (e.call == RunCall::BODY && nb::inst_ready(node) && no_own_run(n, here)) {
            out.task = e.body(n, nb::borrow(state));
            return;
        } else {
            out.object = call_method(KX_ID(run), node, state);
            return;
        }
    }
    if (!r) throw nb::python_error();
    out.object = nb::steal(r);
}

/// Who hears an event of `type` on the graph's bus (the caller checks that there is one): the
/// handler list of an exact PipelineEventBus, or an invalid object when nobody listens (then no
/// event is built); None for any other bus, whose `emit` is awaited.
nb::object listeners(const CompiledGraph& g, PyObject* type) {
    return kx::bus_handlers(g.event_bus_, nb::handle(type));
}

/// Publishes `event` to `who` (from listeners()), like `await bus.emit(event)`. Used inside the
/// run's coroutines, where a helper coroutine would cost a frame per event.
#define KX_PUBLISH(g, who, event)                                                                  \
    do {                                                                                           \
        if ((who).is_none()) {                                                                     \
            co_await kx::emit_event((g).event_bus_, (event));                                      \
        } else {                                                                                   \
            Py_ssize_t kx_pos_ = 0;                                                                \
            while (nb::object kx_pending_ = kx::emit_step((who), (event), kx_pos_))                \
                co_await kx_pending_;                                                              \
        }                                                                                          \
    } while (0)

/// The destination of a conditional edge for `state`.
Task<nb::object> resolve_edge(nb::object edge, nb::object state) {
    if (Py_TYPE(edge.ptr()) == (PyTypeObject*)ConditionalEdgeType)
        co_return co_await resolve(edge, state);
    nb::object awaitable = call_method(KX_ID(resolve), edge, state);
    co_return co_await awaitable;
}

/// Routing through the conditional edge of `src`: resolves, publishes the selection, and gives
/// the next name, or None when the selection is END.
Task<nb::object> route_conditional(nb::object self, nb::object src, nb::object edge,
                                   nb::object state, nb::object run_id) {
    const CompiledGraph& g = graph_of(self);
    nb::object selected = co_await resolve_edge(edge, state);
    if (!g.event_bus_.is_none()) {
        if (nb::object who = listeners(g, kx::events::ConditionalRouteSelected)) {
            nb::object event = kx::events::conditional_route_selected(src, selected, run_id);
            KX_PUBLISH(g, who, event);
        }
    }
    if (same_name(selected, END)) co_return nb::none();
    co_return selected;
}

Task<nb::object> load_checkpoint(nb::object self, nb::object state, nb::object thread_id) {
    const CompiledGraph& g = graph_of(self);
    if (g.checkpointer_.is_none() || thread_id.is_none()) co_return state;
    nb::object awaitable = call_method(KX_ID(aget), g.checkpointer_, thread_id);
    nb::object stored = co_await awaitable;
    co_return stored.is_none() ? state : stored;
}

Task<nb::object> save_checkpoint(nb::object self, nb::object state, nb::object thread_id) {
    const CompiledGraph& g = graph_of(self);
    if (g.checkpointer_.is_none() || thread_id.is_none()) co_return nb::none();
    nb::object error;
    try {
        nb::object awaitable = call_method(KX_ID(aput), g.checkpointer_, thread_id, state);
        co_await awaitable;
    } catch (...) {
        error = ordinary_error();
    }
    if (error.is_valid()) {
        nb::str reason(error);
        if (!g.event_bus_.is_none()) {
            if (nb::object who = listeners(g, kx::events::CheckpointSaveFailedWarning)) {
                nb::object event = kx::events::checkpoint_save_failed_warning(thread_id, reason);
                KX_PUBLISH(g, who, event);
            }
        }
    }
    co_return nb::none();
}

/// The first position of a run. Only a conditional edge out of START needs awaiting; its
/// selection publishes no event.
Task<nb::object> first_name(nb::object self, nb::object state) {
    const CompiledGraph& g = graph_of(self);
    const Vertex& start = g.vertices_[g.start_];
    nb::object edge = start.cond;
    nb::object selected = co_await resolve_edge(edge, state);
    if (same_name(selected, END)) co_return nb::none();
    co_return selected;
}

/// START's normal edge, if any; `needs_route` when only a conditional edge leaves START.
KX_HOT Pos start_pos(const CompiledGraph& g, bool& needs_route) {
    needs_route = false;
    if (g.start_ < 0) return {nb::object(), CompiledGraph::NO_EDGE};
    const Vertex& s = g.vertices_[g.start_];
    if (s.normal >= 0) return {g.vertices_[s.normal].name, s.normal};
    if (s.normal == CompiledGraph::NO_EDGE && s.cond.is_valid()) needs_route = true;
    return {nb::object(), CompiledGraph::NO_EDGE};
}

/// After a node: follows the normal edge of `pos`, or hands out in `conditional` the conditional
/// edge that decides instead (and in `from` its vertex). False: no edge leaves the node, and the
/// run ends.
KX_HOT bool advance(const CompiledGraph& g, Pos& pos, nb::object& conditional,
                    int32_t* from = nullptr) {
    if (pos.v == UNRESOLVED) pos.v = find_vertex(g, pos.name);
    if (pos.v < 0) return false;
    const Vertex& here = g.vertices_[pos.v];
    if (here.cond.is_valid()) {
        conditional = here.cond;
        if (from) *from = pos.v;
        return true;
    }
    if (here.normal < 0) return false;
    pos = {g.vertices_[here.normal].name, here.normal};
    return true;
}

/// The router of a function router: the function itself or a bound method's function.
inline PyObject* router_function(PyObject* router) {
    return PyMethod_Check(router) ? PyMethod_GET_FUNCTION(router) : router;
}

/// Whether a function carries an attribute that marks it as a coroutine function.
bool marked(PyObject* fn) {
    PyObject* dict = ((PyFunctionObject*)fn)->func_dict;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return false;
    for (PyObject* name : {KX_ID(_is_coroutine_marker), KX_ID(_is_coroutine)}) {
        if (PyDict_GetItemWithError(dict, name)) return true;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return false;
}

/// The kind of a conditional edge's router, decided once when the graph is built: the answer of
/// asyncio.iscoroutinefunction for functions, ROUTE for a BaseRouter, ASK for anything else.
void decide_router(Vertex& v) {
    v.call = RouterCall::ASK;
    if (Py_TYPE(v.cond.ptr()) != (PyTypeObject*)ConditionalEdgeType) return;
    PyObject* router = kx::rec::get(v.cond.ptr(), COND_ROUTER);
    if (!router) return;
    int is_router = PyObject_IsInstance(router, BaseRouterType);
    if (is_router < 0) throw nb::python_error();
    v.router = nb::borrow(router);
    v.router_type = Py_TYPE(router);
    if (is_router) {
        v.call = RouterCall::ROUTE;
        return;
    }
    PyObject* fn = router_function(router);
    if (!PyFunction_Check(fn)) return;
    v.router_code = nb::borrow(PyFunction_GET_CODE(fn));
    if (((PyCodeObject*)PyFunction_GET_CODE(fn))->co_flags & CO_COROUTINE)
        v.call = RouterCall::AWAIT;
    else if (!marked(fn))
        v.call = RouterCall::PLAIN;
}

/// How to ask `router`, the router that the edge of `v` holds now: as decided for it when the
/// graph was built, while that decision still holds; else as the router looks now.
RouterCall router_call(const Vertex& v, PyObject* router) {
    RouterCall call = v.call;
    if (call != RouterCall::ASK && router == v.router.ptr() && Py_TYPE(router) == v.router_type) {
        if (call == RouterCall::ROUTE) return call;
        PyObject* fn = router_function(router);
        if (PyFunction_GET_CODE(fn) == v.router_code.ptr()) {
            if (call == RouterCall::AWAIT || !marked(fn)) return call;
        }
    }
    int is_router = PyObject_IsInstance(router, BaseRouterType);
    if (is_router < 0) throw nb::python_error();
    if (is_router) return RouterCall::ROUTE;
    return kx::is_coroutine_function(router) ? RouterCall::AWAIT : RouterCall::PLAIN;
}

/// One run of the graph between two awaits, shared by ainvoke and astream. step() moves the run
/// on until it must await something (handed out in `out`; what it gives comes back with the next
/// step()), until a node has completed (a step of the run, where astream yields the state; only
/// when asked), or until the run ends. Events are published here, one handler at a time, and
/// routing through a ConditionalEdge is done here, so neither costs a coroutine frame.
class Stepper {
  public:
    enum Stop { AWAIT, STEPPED, ENDED };

    /// `stop_at_steps`: step() also stops after every node (for astream). `clock`: a reading of
    /// the monotonic clock taken since the last Python code ran, or NaN.
    Stepper(nb::object self, const CompiledGraph& g, nb::object state, Pos pos,
            const char* limit_tail, bool stop_at_steps, double clock)
        : self_(std::move(self)), g_(g), bus_(!g_.event_bus_.is_none()),
          stop_at_steps_(stop_at_steps), limit_tail_(limit_tail), pos_(std::move(pos)),
          clock_(clock), state(std::move(state)) {
        if (bus_) {
            bus_object_ = g_.event_bus_;
            bus_state_ = kx::bus_state(bus_object_);
            view_ = kx::HandlerView(bus_state_);
        }
    }

    ~Stepper() {
        if (!bus_) return; // no event was made
        kx::events::park(started_, kx::events::PARKED_STARTED);
        kx::events::park(completed_, kx::events::PARKED_COMPLETED);
        kx::events::park(routed_, kx::events::PARKED_ROUTED);
    }
    Stepper(const Stepper&) = delete;
    Stepper(Stepper&&) = default; ///< into the frame of a run that goes on after an await
    Stepper& operator=(const Stepper&) = delete;

    /// The monotonic clock in milliseconds. A reading is shared until Python code runs again (a
    /// node, a handler, a router): the moments in between differ by the engine's own steps only.
    double now() {
        if (std::isnan(clock_)) clock_ = kx::monotonic_ms();
        return clock_;
    }

    Stop step(nb::object awaited, Await& out);

    /// The event types a run publishes most, numbered for listeners().
    enum Hot { STARTED, COMPLETED, ROUTED, GRAPH_DONE };

    /// Who hears an event of `type` (see listeners()), asked of the bus the run started with;
    /// `k` stands for `type`.
    nb::object listeners(Hot k, PyObject* type) {
        if (bus_state_) return view_.get(k, type);
        return kx::bus_handlers(bus_object_, nb::handle(type));
    }

  private:
    enum Phase { TOP, CALL, CALLED, DONE, ROUTE, KEYED, SELECTED, NEXT, PUBLISH };

    /// What publish() left to do.
    enum Published {
        HEARD,   ///< every handler has run: go on with the next phase
        PENDING, ///< a handler gave a coroutine, handed out to await; then PUBLISH goes on
        QUEUED,  ///< a bus of another class: PUBLISH awaits its emit
    };

    /// Publishes `event` to `who` (from listeners()), calling the handlers at once; `then`
    /// follows once every handler has run.
    Published publish(nb::object who, nb::handle event, Phase then, Await& out) {
        Py_ssize_t pos = 0;
        if (!who.is_none()) {
            clock_ = kNaN; // handlers run
            nb::object pending = kx::emit_step(who, event, pos);
            if (!pending.is_valid()) return HEARD;
            out.object = std::move(pending);
        }
        who_ = std::move(who);
        event_ = nb::borrow(event);
        emit_pos_ = pos;
        emitting_ = false;
        after_ = then;
        phase_ = PUBLISH;
        return out.object.is_valid() ? PENDING : QUEUED;
    }

    nb::object self_;
    const CompiledGraph& g_;
    const bool bus_;
    nb::object bus_object_;         ///< the graph's bus, held for the run
    void* bus_state_ = nullptr;     ///< its state when it is a PipelineEventBus (kx::bus_state)
    kx::HandlerView view_{nullptr}; ///< of bus_state_, when set
    const bool stop_at_steps_;
    const char* limit_tail_;
    Pos pos_;
    Phase phase_ = TOP;
    nb::object node_; ///< the running node, held until it has given its state
    double node_start_ = 0.0;
    double clock_;        ///< see now(); NaN once Python code has run since the last reading
    nb::object edge_;     ///< the conditional edge being resolved
    nb::object selected_; ///< its selection
    int32_t from_ = 0;    ///< vertex of the edge being resolved
    nb::object who_, event_;
    /// The last event of each kind that a step published, refilled for the next one of its kind
    /// when no handler kept it.
    nb::object started_, completed_, routed_;
    Py_ssize_t emit_pos_ = 0;
    bool emitting_ = false; ///< `bus.emit(event)` has been handed out (a bus of another class)
    Phase after_ = TOP;

  public:
    nb::object state;
    RunId run_id;
    int64_t steps = 0;
};

KX_HOT Stepper::Stop Stepper::step(nb::object awaited, Await& out) {
    for (;;) {
        // A step that needs no await and publishes nothing falls from one phase into the next,
        // and a normal edge leads back to `top`, so a linear run passes no dispatch per phase.
        switch (phase_) {
        case TOP:
        top:
            if (!pos_.name.is_valid()) return ENDED;
            if (limit_reached(g_, steps)) raise_recursion(g_, limit_tail_);
            node_ = node_at(g_, pos_);
            phase_ = CALL;
            if (bus_) {
                if (nb::object who = listeners(STARTED, kx::events::NodeStarted)) {
                    nb::handle event = kx::events::node_started(started_, pos_.name, run_id.get());
                    Published p = publish(std::move(who), event, CALL, out);
                    if (p == PENDING) return AWAIT;
                    if (p == QUEUED) continue;
                }
            }
            [[fallthrough]];
        case CALL:
            if (bus_) node_start_ = now();
            clock_ = kNaN;
            node_call(g_, pos_.v, node_, state, out);
            phase_ = CALLED;
            if (!out.object.is_valid() || !PyCoro_CheckExact(out.object.ptr())) return AWAIT;
            {
                nb::object coro = std::move(out.object);
                if (!start_in_place(coro, &awaited)) {
                    out.object = std::move(coro);
                    return AWAIT;
                }
            }
            [[fallthrough]];
        case CALLED:
            state = std::move(awaited);
            node_ = nb::object();
            ++steps;
            phase_ = DONE;
            if (bus_) {
                // the clock is read only for a listener (or by the next node's start)
                if (nb::object who = listeners(COMPLETED, kx::events::NodeCompleted)) {
                    double ms = now() - node_start_;
                    nb::handle event =
                        kx::events::node_completed(completed_, pos_.name, run_id.get(), ms);
                    Published p = publish(std::move(who), event, DONE, out);
                    if (p == PENDING) return AWAIT;
                    if (p == QUEUED) continue;
                }
            }
            [[fallthrough]];
        case DONE:
            phase_ = ROUTE;
            if (stop_at_steps_) return STEPPED;
            [[fallthrough]];
        case ROUTE: {
            if (pos_.v >= 0) { // a normal edge, followed without a call
                const Vertex& here = g_.vertices_[pos_.v];
                if (!here.cond.is_valid()) {
                    if (here.normal >= 0) {
                        pos_.v = here.normal;
                        pos_.name = g_.vertices_[here.normal].name;
                        phase_ = TOP;
                        goto top;
                    }
                    if (here.normal == CompiledGraph::TO_END) {
                        pos_.name = nb::object();
                        phase_ = TOP;
                        return ENDED;
                    }
                }
            }
            nb::object edge;
            if (!advance(g_, pos_, edge, &from_)) {
                pos_.name = nb::object();
                phase_ = TOP;
                return ENDED;
            }
            if (!edge.is_valid()) {
                phase_ = TOP;
                goto top;
            }
            edge_ = std::move(edge);
            clock_ = kNaN; // the router runs
            if (Py_TYPE(edge_.ptr()) != (PyTypeObject*)ConditionalEdgeType) {
                out.object = call_method(KX_ID(resolve), edge_, state);
                phase_ = SELECTED;
                return AWAIT;
            }
            nb::object router = field(edge_, COND_ROUTER, "router");
            phase_ = KEYED;
            switch (router_call(g_.vertices_[from_], router.ptr())) {
            case RouterCall::ROUTE:
                out.object = call_method(KX_ID(route), router, state);
                return AWAIT;
            case RouterCall::AWAIT:
                out.object = router(state);
                return AWAIT;
            default:
                awaited = router(state);
                break;
            }
            break;
        }
        case KEYED:
            awaited = destination(edge_, awaited);
            phase_ = SELECTED;
            break;
        case SELECTED:
            selected_ = std::move(awaited);
            edge_ = nb::object();
            phase_ = NEXT;
            if (bus_) {
                if (nb::object who = listeners(ROUTED, kx::events::ConditionalRouteSelected)) {
                    nb::handle event = kx::events::conditional_route_selected(
                        routed_, pos_.name, selected_, run_id.get());
                    Published p = publish(std::move(who), event, NEXT, out);
                    if (p == PENDING) return AWAIT;
                }
            }
            break;
        case NEXT:
            if (same_name(selected_, END)) {
                pos_.name = nb::object();
                phase_ = TOP;
                return ENDED;
            }
            pos_ = {std::move(selected_), UNRESOLVED};
            phase_ = TOP;
            break;
        case PUBLISH:
            clock_ = kNaN;        // handlers run
            if (who_.is_none()) { // a bus of another class: `await bus.emit(event)`
                if (!emitting_) {
                    emitting_ = true;
                    nb::object emitting = g_.event_bus_.attr("emit")(event_);
                    out.object = std::move(emitting);
                    return AWAIT;
                }
            } else if (nb::object pending = kx::emit_step(who_, event_, emit_pos_)) {
                out.object = std::move(pending);
                return AWAIT;
            }
            who_ = nb::object();
            event_ = nb::object();
            phase_ = after_;
            break;
        }
    }
}

/// Awaits what a step handed out. A macro, as the awaits belong to the run's own coroutine.
#define KX_AWAIT_STEP(out, awaited)                                                                \
    do {                                                                                           \
        if ((out).task.valid()) {                                                                  \
            Task<nb::object> kx_task_ = std::move((out).task);                                     \
            awaited = co_await kx_task_;                                                           \
        } else {                                                                                   \
            nb::object kx_pending_ = std::move((out).object);                                      \
            awaited = co_await kx_pending_;                                                        \
        }                                                                                          \
    } while (0)

/// Steps `run` to its end inside a coroutine, feeding each step what the last one awaited
/// (`awaited`: an nb::object, none at first).
#define KX_STEP_TO_END(run, awaited)                                                               \
    for (;;) {                                                                                     \
        Await kx_out_;                                                                             \
        Stepper::Stop kx_stop_ = (run).step(std::move(awaited), kx_out_);                          \
        if (kx_stop_ == Stepper::ENDED) break;                                                     \
        if (kx_stop_ == Stepper::AWAIT) KX_AWAIT_STEP(kx_out_, awaited);                           \
    }

/// Where a run starts when it must await for it: the checkpoint of the thread, if any, and the
/// first position.
Task<nb::object> begin_run(nb::object self, nb::object state, nb::object thread_id, Pos* pos) {
    const CompiledGraph& g = graph_of(self);
    if (!g.checkpointer_.is_none() && !thread_id.is_none())
        state = co_await load_checkpoint(self, state, thread_id);
    bool needs_route;
    *pos = start_pos(g, needs_route);
    if (needs_route) {
        nb::object first = co_await first_name(self, state);
        if (!first.is_none()) *pos = {first, UNRESOLVED};
    }
    co_return state;
}

/// The end of ainvoke's step-limit error.
constexpr const char* kLimitTail = ". Increase max_steps or fix a runaway cycle.";

KX_HOT Task<nb::object> ainvoke(nb::object self, nb::object state, nb::object thread_id) {
    const CompiledGraph& g = graph_of(self);
    const bool bus = !g.event_bus_.is_none();
    const double run_start = bus ? kx::monotonic_ms() : 0.0;

    bool needs_route;
    Pos pos = start_pos(g, needs_route);
    double clock = run_start;
    if (needs_route || (!g.checkpointer_.is_none() && !thread_id.is_none())) {
        state = co_await begin_run(self, state, thread_id, &pos);
        clock = kNaN;
    }
    Stepper run(self, g, std::move(state), std::move(pos), kLimitTail, false, bus ? clock : kNaN);

    nb::object error;
    try {
        nb::object awaited;
        KX_STEP_TO_END(run, awaited);
    } catch (...) {
        error = ordinary_error();
    }
    if (error.is_valid()) co_return kx::err(error);

    if (bus) {
        if (nb::object who = run.listeners(Stepper::GRAPH_DONE, kx::events::GraphCompleted)) {
            double ms = run.now() - run_start;
            nb::object done;
            nb::object event =
                nb::borrow(kx::events::graph_completed(done, run.run_id.get(), run.steps, ms));
            KX_PUBLISH(g, who, event);
            event = nb::object();
            kx::events::park(done, kx::events::PARKED_GRAPH_DONE);
        }
    }
    if (!g.checkpointer_.is_none() && !thread_id.is_none())
        co_await save_checkpoint(self, run.state, thread_id);
    co_return kx::ok(run.state);
}

AsyncGen<nb::object> astream(nb::object self, nb::object state, nb::object thread_id) {
    const CompiledGraph& g = graph_of(self);
    bool needs_route;
    Pos pos = start_pos(g, needs_route);
    if (needs_route || (!g.checkpointer_.is_none() && !thread_id.is_none()))
        state = co_await begin_run(self, state, thread_id, &pos);
    Stepper run(self, g, std::move(state), std::move(pos), ".", true, kNaN);

    nb::object awaited;
    for (;;) {
        Await out;
        Stepper::Stop stop = run.step(std::move(awaited), out);
        if (stop == Stepper::ENDED) break;
        if (stop == Stepper::AWAIT)
            KX_AWAIT_STEP(out, awaited);
        else
            co_yield deep_copy(run.state);
    }
    if (!g.checkpointer_.is_none() && !thread_id.is_none())
        co_await save_checkpoint(self, run.state, thread_id);
}

/// A run begun by ainvoke_start() that had to await `out`: goes on as ainvoke's loop does.
Task<nb::object> ainvoke_rest(nb::object self, Stepper run, Await out) {
    nb::object error;
    try {
        nb::object awaited;
        KX_AWAIT_STEP(out, awaited);
        KX_STEP_TO_END(run, awaited);
    } catch (...) {
        error = ordinary_error();
    }
    if (error.is_valid()) co_return kx::err(error);
    co_return kx::ok(run.state);
}

/// ainvoke for a graph without a bus, with no checkpoint to load or save and a first node that
/// START's normal edge names (see plain_run()), run on the first send of the coroutine object:
/// on the caller's stack until the run must await something, so that a run whose nodes all
/// finish at once makes no coroutine frame. `args`: the graph, the state and the thread id.
KX_HOT PyObject* ainvoke_start(PyObject* const* args, Task<nb::object>* rest) noexcept {
    try {
        nb::object self = nb::borrow(args[0]);
        const CompiledGraph& g = graph_of(self);
        bool needs_route;
        Pos pos = start_pos(g, needs_route);
        Stepper run(self, g, nb::borrow(args[1]), std::move(pos), kLimitTail, false, kNaN);
        nb::object error;
        try {
            nb::object awaited;
            for (;;) {
                Await out;
                Stepper::Stop stop = run.step(std::move(awaited), out);
                if (stop == Stepper::ENDED) break;
                if (stop == Stepper::AWAIT) {
                    *rest = ainvoke_rest(std::move(self), std::move(run), std::move(out));
                    return nullptr;
                }
            }
        } catch (...) {
            error = ordinary_error();
        }
        if (error.is_valid()) return kx::err(error).release().ptr();
        return kx::ok(run.state).release().ptr();
    } catch (...) {
        kx::detail::set_python_error(std::current_exception(), "coroutine");
        return nullptr;
    }
}

/// A run that ainvoke_start() may do: no bus (events), no checkpoint and no route out of START.
inline bool plain_run(const CompiledGraph& g, PyObject* thread_id) {
    if (!g.event_bus_.is_none()) return false;
    if (!g.checkpointer_.is_none() && thread_id != Py_None) return false;
    if (g.start_ < 0) return true;
    const Vertex& s = g.vertices_[g.start_]; // as start_pos() decides
    return !(s.normal == CompiledGraph::NO_EDGE && s.cond.is_valid());
}

/// `graph.ainvoke(state)` and `graph.ainvoke(state, thread_id=...)` on a CompiledGraph itself,
/// without the binding layer's argument matching. Anything else goes the bound function's way.
KX_HOT PyObject* ainvoke_fast(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 2) return nullptr;
    PyObject* thread_id = Py_None;
    if (kwnames) {
        if (PyTuple_GET_SIZE(kwnames) != 1 || PyTuple_GET_ITEM(kwnames, 0) != KX_ID(thread_id))
            return nullptr;
        thread_id = args[2];
    }
    PyObject* self = args[0];
    if ((PyObject*)Py_TYPE(self) != CompiledGraphType || !nb::inst_ready(self)) return nullptr;
    if (plain_run(graph_of(self), thread_id))
        return kx::detail::make_started_later(&ainvoke_start, self, args[1], thread_id);
    try {
        return kx::detail::task_to_python(
            ainvoke(nb::borrow(self), nb::borrow(args[1]), nb::borrow(thread_id)));
    } catch (...) {
        kx::detail::set_python_error(std::current_exception(), "coroutine");
        return nullptr;
    }
}

/// `_next` for callers from Python: the name after `current`, or None to end the run.
Task<nb::object> next_name(nb::object self, nb::object current, nb::object state,
                           nb::object run_id) {
    const CompiledGraph& g = graph_of(self);
    Pos pos{current, UNRESOLVED};
    nb::object edge;
    if (!advance(g, pos, edge)) co_return nb::none();
    if (edge.is_valid()) co_return co_await route_conditional(self, current, edge, state, run_id);
    co_return pos.name;
}

Task<nb::object> emit_py(nb::object self, nb::object event) {
    const CompiledGraph& g = graph_of(self);
    if (!g.event_bus_.is_none()) co_await kx::emit_event(g.event_bus_, event);
    co_return nb::none();
}

/// The step count at which a run stops, for int and float limits.
void set_limit(CompiledGraph& g) {
    PyObject* m = g.max_steps_.ptr();
    g.limit_generic_ = false;
    if (PyLong_Check(m)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        g.limit_ = overflow > 0   ? std::numeric_limits<int64_t>::max()
                   : overflow < 0 ? std::numeric_limits<int64_t>::min()
                                  : v;
    } else if (PyFloat_Check(m)) {
        double d = PyFloat_AS_DOUBLE(m);
        if (std::isnan(d) || d > 9.0e18)
            g.limit_ = std::numeric_limits<int64_t>::max();
        else if (d < -9.0e18)
            g.limit_ = std::numeric_limits<int64_t>::min();
        else
            g.limit_ = (int64_t)std::ceil(d);
    } else {
        g.limit_ = 0;
        g.limit_generic_ = true;
    }
}

int graph_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    CompiledGraph* g = nb::inst_ptr<CompiledGraph>(self);
    Py_VISIT(g->nodes_.ptr());
    Py_VISIT(g->event_bus_.ptr());
    Py_VISIT(g->checkpointer_.ptr());
    Py_VISIT(g->max_steps_.ptr());
    Py_VISIT(g->normal_.ptr());
    Py_VISIT(g->conditional_.ptr());
    Py_VISIT(g->index_.ptr());
    for (const Vertex& v : g->vertices_) {
        Py_VISIT(v.name.ptr());
        Py_VISIT(v.cond.ptr());
        Py_VISIT(v.router.ptr());
        Py_VISIT(v.node.ptr());
        Py_VISIT(v.node_fn.ptr());
    }
    return 0;
}

int graph_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    CompiledGraph* g = nb::inst_ptr<CompiledGraph>(self);
    g->vertices_.clear();
    g->start_ = CompiledGraph::NO_EDGE;
    g->index_.clear();
    g->normal_.clear();
    g->conditional_.clear();
    g->nodes_ = nb::dict();
    g->nodes_followed_ = false;
    g->event_bus_ = nb::none();
    g->checkpointer_ = nb::none();
    return 0;
}

PyType_Slot graph_slots[] = {
    {Py_tp_traverse, (void*)graph_traverse},
    {Py_tp_clear, (void*)graph_clear},
    {0, nullptr},
};

} // namespace

CompiledGraph::CompiledGraph(nb::object nodes, nb::handle edges, nb::handle conditional_edges,
                             nb::object checkpointer, nb::object max_steps, nb::object event_bus)
    : nodes_(std::move(nodes)), event_bus_(std::move(event_bus)),
      checkpointer_(std::move(checkpointer)), max_steps_(std::move(max_steps)) {
    for (nb::handle e : edges)
        normal_[nb::object(e.attr(nb::handle(KX_ID(src))))] = e.attr(nb::handle(KX_ID(dst)));
    for (nb::handle e : conditional_edges)
        conditional_[e.attr(nb::handle(KX_ID(src)))] = e;

    auto vertex_of = [this](nb::handle name) -> int32_t {
        int32_t v = find_vertex(*this, name);
        if (v >= 0) return v;
        v = (int32_t)vertices_.size();
        vertices_.push_back(Vertex{nb::borrow(name), NO_EDGE, nb::object()});
        index_[name] = nb::int_(v);
        return v;
    };
    for (auto [src, dst] : normal_) {
        int32_t v = vertex_of(src);
        int32_t to = same_name(dst, END) ? TO_END : vertex_of(dst);
        vertices_[v].normal = to;
    }
    for (auto [src, edge] : conditional_) {
        int32_t v = vertex_of(src);
        vertices_[v].cond = nb::borrow(edge);
        decide_router(vertices_[v]);
    }
    start_ = find_vertex(*this, nb::handle(START));
    nodes_followed_ = PyDict_CheckExact(nodes_.ptr()) && kx::compat::watch_dict(nodes_.ptr());
    set_limit(*this);
}

} // namespace kx::graph

KX_MODULE(korvex_application_graph_compiled) {
    using namespace kx::graph;
    kx::errors::load();
    load_node();
    load_edges();
    m.doc() = "The compiled, runnable state graph.";
    kx::events::load();
    kx::result::load();
    ResumedType = (PyTypeObject*)PyType_FromSpec(&resumed_spec);
    if (!ResumedType) throw nb::python_error();
    nb::object S = kx::import("typing").attr("TypeVar")("S");
    m.attr("S") = S;
    // The methods take `self` typed, so that nanobind refuses anything but a constructed graph.
    using Self = nb::pointer_and_handle<CompiledGraph>;

    auto cls = nb::class_<CompiledGraph>(m, "CompiledGraph",
                                         "Executes a compiled state graph.\n\n"
                                         "Cycles are bounded by max_steps.",
                                         nb::type_slots(graph_slots));
    cls.def(
           "__init__",
           [](CompiledGraph* self, nb::object nodes, nb::object edges, nb::object conditional_edges,
              nb::object checkpointer, nb::object max_steps, nb::object event_bus) {
               new (self) CompiledGraph(nodes, edges, conditional_edges, checkpointer, max_steps,
                                        event_bus);
           },
           nb::arg("nodes").none(), nb::arg("edges").none(), nb::arg("conditional_edges").none(),
           nb::arg("checkpointer").none(), nb::arg("max_steps").none(), nb::arg("event_bus").none())
        .def(
            "astream",
            [](Self self, nb::object state, nb::object thread_id) {
                return astream(nb::borrow(self.h), state, thread_id);
            },
            nb::arg("state").none(), nb::kw_only(), nb::arg("thread_id").none() = nb::none(),
            "Run the graph, yielding a deep copy of the state after every node.")
        .def_ro("_nodes", &CompiledGraph::nodes_)
        .def_ro("_event_bus", &CompiledGraph::event_bus_)
        .def_ro("_checkpointer", &CompiledGraph::checkpointer_)
        .def_ro("_max_steps", &CompiledGraph::max_steps_)
        .def_prop_ro("_normal",
                     [](const CompiledGraph& g) {
                         return kx::import("types").attr("MappingProxyType")(g.normal_);
                     })
        .def_prop_ro("_conditional", [](const CompiledGraph& g) {
            return kx::import("types").attr("MappingProxyType")(g.conditional_);
        });
    kx::def_async_fast(
        cls, "ainvoke", &ainvoke_fast,
        [](Self self, nb::object state, nb::object thread_id) {
            return ainvoke(nb::borrow(self.h), state, thread_id);
        },
        nb::arg("state").none(), nb::kw_only(), nb::arg("thread_id").none() = nb::none(),
        "Run the graph; Ok holding the final state, or Err holding the error that ended it.");
    kx::def_async(
        cls, "_next",
        [](Self self, nb::object current, nb::object state, nb::object run_id) {
            return next_name(nb::borrow(self.h), current, state, run_id);
        },
        nb::arg("current").none(), nb::arg("state").none(), nb::arg("run_id").none());
    kx::def_async(
        cls, "_emit",
        [](Self self, nb::object event) { return emit_py(nb::borrow(self.h), event); },
        nb::arg("event").none());
    kx::def_async(
        cls, "_load_checkpoint",
        [](Self self, nb::object state, nb::object thread_id) {
            return load_checkpoint(nb::borrow(self.h), state, thread_id);
        },
        nb::arg("state").none(), nb::arg("thread_id").none());
    kx::def_async(
        cls, "_save_checkpoint",
        [](Self self, nb::object state, nb::object thread_id) {
            return save_checkpoint(nb::borrow(self.h), state, thread_id);
        },
        nb::arg("state").none(), nb::arg("thread_id").none());
    cls.attr("__class_getitem__") =
        kx::import("builtins").attr("classmethod")(kx::import("types").attr("GenericAlias"));
    kx::keep(&CompiledGraphType, cls.inc_ref().ptr());
    kx::set_all(m, {"CompiledGraph"});
}
