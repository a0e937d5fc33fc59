// korvex.application.graph.edges: normal and conditional edges and the Router type. The records
// check nothing; names are validated by GraphBuilder.compile. A conditional edge holds the
// caller's mapping itself, so later changes to it steer every following resolve.
#include "application/graph/edges.hpp"
#include "application/graph/node.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"

namespace kx::graph {

// Null until the module body below runs; load_edges tests ConditionalEdgeType to know whether it
// has.
PyObject* EdgeType = nullptr;
PyObject* ConditionalEdgeType = nullptr;
PyObject* BaseRouterType = nullptr;

namespace {
[[noreturn]] void raise_missing_key(nb::handle key, nb::handle mapping) {
    // Iterating a mapping yields its keys: key "x" with mapping {"a": "n1"} gives "Router returned
    // key 'x' but mapping only has: ['a']".
    nb::object keys = nb::steal(PySequence_List(mapping.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    nb::str msg = nb::str("Router returned key '{}' but mapping only has: {}")
                      .format(nb::str(key), nb::repr(keys));
    raise_message(PyExc_KeyError, msg);
}
} // namespace

void load_edges() {
    if (!ConditionalEdgeType) kx::import("korvex.application.graph.edges");
}

/// Field `i` of a ConditionalEdge; an edge made without its fields (ConditionalEdge.__new__)
/// raises the AttributeError of reading the field.
nb::object field(nb::handle edge, Py_ssize_t i, const char* name) {
    if (PyObject* v = rec::peek(edge.ptr(), i)) return nb::borrow(v);
    return nb::getattr(edge, name);
}

Task<nb::object> resolve(nb::object edge, nb::object state) {
    nb::object router = field(edge, COND_ROUTER, "router");
    nb::object key;
    // The router's kind is judged on each resolve; a BaseRouter instance takes the route path even
    // if it is also callable.
    int is_router = PyObject_IsInstance(router.ptr(), BaseRouterType);
    if (is_router < 0) throw nb::python_error();
    if (is_router) {
        nb::object awaitable = router.attr("route")(state);
        key = co_await awaitable;
    } else if (kx::is_coroutine_function(router)) {
        nb::object awaitable = router(state);
        key = co_await awaitable;
    } else {
        // Any other router is called synchronously, and its return value is the key as it stands.
        key = router(state);
    }
    co_return destination(edge, key);
}

nb::object destination(nb::handle edge, nb::handle key) {
    nb::object mapping = field(edge, COND_MAPPING, "mapping");
    // For an exact dict one lookup does it; a null result with no error set is a missing key.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* dst = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (dst) return nb::borrow(dst);
        if (PyErr_Occurred()) throw nb::python_error();
        raise_missing_key(key, mapping);
    }
    // Other mappings are tested for membership first, so a missing key raises this same KeyError
    // message rather than the mapping's own error.
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    if (!found) raise_missing_key(key, mapping);
    PyObject* dst = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!dst) throw nb::python_error();
    return nb::steal(dst);
}

} // namespace kx::graph

KX_MODULE(korvex_application_graph_edges) {
    using namespace kx::graph;
    namespace rec = kx::rec;
    m.doc() = "Normal and conditional edges of a state graph.";
    nb::module_ typing = kx::import("typing");
    nb::object base_router = kx::import("korvex.domain.interfaces.graph").attr("BaseRouter");
    BaseRouterType = base_router.ptr();

    nb::object edge = rec::make_type({"korvex.application.graph.edges",
                                      "Edge",
                                      {rec::required("src", "str"), rec::required("dst", "str")},
                                      false,
                                      "A directed edge from src to dst in the graph."});
    nb::object cond = rec::make_type(
        {"korvex.application.graph.edges",
         "ConditionalEdge",
         {rec::required("src", "str"), rec::required("router", "Router"),
          rec::required("mapping", "dict[str, str]")},
         false,
         "A branching edge whose destination is determined at run-time by a router.\n\n"
         "SRP: holds routing metadata. Does NOT invoke nodes or traverse."});
    nb::object resolve_fn = nb::cpp_function(
        [](nb::handle self, nb::object state) {
            // The function becomes a plain class attribute, so `self` is type-checked here before
            // it is used as an edge.
            if (!PyObject_TypeCheck(self.ptr(), (PyTypeObject*)ConditionalEdgeType)) {
                PyErr_Format(PyExc_TypeError,
                             "descriptor 'resolve' for 'ConditionalEdge' objects doesn't apply to "
                             "a '%s' object",
                             Py_TYPE(self.ptr())->tp_name);
                throw nb::python_error();
            }
            return resolve(nb::borrow(self), state);
        },
        nb::name("resolve"), nb::is_method(), nb::scope(cond), nb::arg("state").none(),
        "Return the destination node name for the current state.");
    // The bound function is wrapped by kx::async_function before it becomes
    // ConditionalEdge.resolve.
    nb::setattr(cond, "resolve", kx::async_function(resolve_fn));
    // inc_ref gives kx::keep its own reference, apart from the local objects released when the
    // init ends.
    kx::keep(&EdgeType, edge.inc_ref().ptr());
    kx::keep(&ConditionalEdgeType, cond.inc_ref().ptr());
    m.attr("Edge") = edge;
    m.attr("ConditionalEdge") = cond;

    // Router = BaseRouter | async (state) -> str | (state) -> str
    nb::object any = typing.attr("Any");
    nb::object callable = typing.attr("Callable");
    nb::handle str_type((PyObject*)&PyUnicode_Type);
    nb::object awaitable_str = typing.attr("Awaitable")[str_type];
    nb::list one_any;
    one_any.append(any);
    // Builds Callable[[Any], Awaitable[str]]; plain_fn below is Callable[[Any], str].
    nb::object async_fn = callable[nb::make_tuple(one_any, awaitable_str)];
    nb::object plain_fn = callable[nb::make_tuple(one_any, str_type)];
    // The alias is for annotations only; resolve reads the router's kind directly.
    m.attr("Router") = typing.attr("Union")[nb::make_tuple(base_router, async_fn, plain_fn)];
    kx::set_all(m, {"Edge", "ConditionalEdge", "Router"});
}
