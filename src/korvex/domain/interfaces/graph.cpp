// korvex.domain.interfaces.graph: the ports through which the graph engine meets what it drives.
// BaseNode and BaseRouter are nominal (nanobind classes with trampolines, generic over the state
// type S); BaseCheckpointer is a runtime-checkable Protocol satisfied by shape. Declarations
// only: the ports' own bodies do nothing and give None.
#include "domain/interfaces/graph.hpp"
#include "runtime/module.hpp"

#include <vector>

namespace kx::interfaces {

// Two ports in one file: their own bodies are written out rather than expanded from the lists.
Task<nb::object> BaseNode::run(nb::object) { return kx::port::declared_async(); }
Task<nb::object> BaseRouter::route(nb::object) { return kx::port::declared_async(); }

namespace {
/// One own body of a C++ node class; the references are kept until the interpreter finalises.
struct RunBodyEntry {
    PyObject* run;
    PyObject* cls;
    RunBody body;
};
/// A handful of classes, registered when their modules load (GIL held).
std::vector<RunBodyEntry> run_bodies;
} // namespace

void drop_run_bodies() {
    std::vector<RunBodyEntry> gone;
    gone.swap(run_bodies);
    for (RunBodyEntry& e : gone) {
        Py_DECREF(e.run);
        Py_DECREF(e.cls);
    }
}

void register_run_body(nb::handle cls, nb::handle run, RunBody body) {
    if (run_bodies.empty()) kx::on_release(drop_run_bodies);
    run_bodies.push_back({run.inc_ref().ptr(), cls.inc_ref().ptr(), body});
}

RunBody run_body(nb::handle run, PyTypeObject* type) {
    for (const RunBodyEntry& e : run_bodies)
        if (e.run == run.ptr() && PyType_IsSubtype(type, (PyTypeObject*)e.cls)) return e.body;
    return nullptr;
}

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_graph) {
    using namespace kx::interfaces;
    using namespace nb::literals;
    const char* module = "korvex.domain.interfaces.graph";

    nb::object S = nb::module_::import_("typing").attr("TypeVar")("S");
    S.attr("__module__") = module;
    m.attr("S") = S;

    auto node = kx::port::bind<BaseNode, NodeTrampoline<>>(
        m, "BaseNode", nb::is_generic(),
        "One transform step in a state graph.\n\nDoes NOT traverse, route, or own infra.");
    def_node_ops<BaseNode>(node);
    kx::port::make_abstract(node, {KX_NODE_OPS(KX_PORT_NAME)});

    auto router = kx::port::bind<BaseRouter, RouterTrampoline<>>(
        m, "BaseRouter", nb::is_generic(),
        "Returns a routing key from the current state.\n\n"
        "SRP: map state to a string key. Does NOT traverse or execute nodes.");
    def_router_ops<BaseRouter>(router);
    kx::port::make_abstract(router, {KX_ROUTER_OPS(KX_PORT_NAME)});
    node.attr("__parameters__") = nb::make_tuple(S); // generic over the state, as Generic[S]
    router.attr("__parameters__") = nb::make_tuple(S);

    // Declarations of the structural checkpointer port: each completes at once with None.
    auto declared_put = [](nb::handle, nb::handle, nb::handle) { return kx::port::done(); };
    auto declared_op = [](nb::handle, nb::handle) { return kx::port::done(); };
    m.attr("BaseCheckpointer") = kx::port::make_protocol(
        module, "BaseCheckpointer",
        "Persistence contract for resumable graph runs.\n\n"
        "SRP: put/get/delete serialised state for a thread. I/O is the only concern.",
        {{"aput",
          kx::port::async_method("aput", declared_put, "thread_id"_a.none(), "state"_a.none(),
                                 "Store the state of the thread, replacing any earlier "
                                 "one.")},
         {"aget", kx::port::async_method("aget", declared_op, "thread_id"_a.none(),
                                         "Return the state stored for the thread, or None.")},
         {"adelete", kx::port::async_method("adelete", declared_op, "thread_id"_a.none(),
                                            "Remove the state stored for the thread.")}});
    kx::set_all(m, {"BaseNode", "BaseRouter", "BaseCheckpointer"});
}
