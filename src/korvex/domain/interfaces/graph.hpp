// The graph ports of korvex.domain.interfaces.graph: BaseNode (one step over the state of a run)
// and BaseRouter (names the route out of a node), generic over the state in Python
// (`BaseNode[RAGState]`) and over nb::object in C++. BaseCheckpointer is a structural
// typing.Protocol and has no C++ class: the engine calls aget/aput through attribute lookup.
//
// The operations are declared once, in KX_NODE_OPS and KX_ROUTER_OPS (see runtime/port.hpp), from
// which the virtuals, the trampolines and the bindings follow. A C++ node derives from the port,
// overrides the coroutine and binds it for Python:
//
//   struct RetrieverStage final : kx::interfaces::BaseNode {
//       kx::Task<nb::object> run(nb::object state) override;   // parameters by value
//   };
//   kx::import("korvex.domain.interfaces.graph");              // the port is bound first
//   nb::class_<RetrieverStage, kx::interfaces::BaseNode> cls(m, "RetrieverStage", nb::is_final());
//   cls.def(nb::init<...>());
//   kx::interfaces::bind_node(cls);          // Python-facing `run` = RetrieverStage's own body
//
// The class is nb::is_final() unless it has a trampoline; with one, C++ callers see the
// overrides of Python subclasses:
//
//   nb::class_<RetrieverStage, kx::interfaces::BaseNode,
//              kx::interfaces::NodeTrampoline<RetrieverStage>> cls(m, "RetrieverStage");
//
// C++ callers go through the virtual, which reaches Python overrides through the trampoline:
//
//   nb::object next = co_await nb::cast<kx::interfaces::BaseNode&>(node).run(state);
#pragma once

#include "runtime/port.hpp"
#include "runtime/task.hpp"

namespace kx::interfaces {
namespace nb = nanobind;

/// run(state): receives the state object itself; gives the state for the rest of the run.
/// The port's own body gives None.
#define KX_NODE_OPS(OP)                                                                            \
    OP(async, run, "Transform the state and return the state for the rest of the run.",            \
       (pos, state))

/// route(state): the routing key (text) that the conditional edge maps to a node. The port's own
/// body gives None.
#define KX_ROUTER_OPS(OP)                                                                          \
    OP(async, route, "Return the routing key for the current state.", (pos, state))

/// One transform step in a state graph. Does NOT traverse, route, or own infra.
struct BaseNode {
    virtual ~BaseNode() = default;
    KX_NODE_OPS(KX_PORT_VIRTUAL)
};

/// Returns a routing key from the current state. Does NOT traverse or execute nodes.
struct BaseRouter {
    virtual ~BaseRouter() = default;
    KX_ROUTER_OPS(KX_PORT_VIRTUAL)
};

/// Trampoline of BaseNode or of a C++ node class `Base`: Python overrides of `run`.
template <class Base = BaseNode> struct NodeTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_NODE_OPS(KX_PORT_OVERRIDE)
};

/// Trampoline of BaseRouter or of a C++ router class `Base`: Python overrides of `route`.
template <class Base = BaseRouter> struct RouterTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_ROUTER_OPS(KX_PORT_OVERRIDE)
};

/// The ports' operations for Python, bound to `Own`'s own bodies.
template <class Own, class Cls> void def_node_ops(Cls& cls) {
    using Port = BaseNode;
    KX_NODE_OPS(KX_PORT_DEF)
}
template <class Own, class Cls> void def_router_ops(Cls& cls) {
    using Port = BaseRouter;
    KX_ROUTER_OPS(KX_PORT_DEF)
}

/// The own body of a C++ node class's `run`, called on an instance (ready, of that class or a
/// class derived from it) without going through Python.
using RunBody = Task<nb::object> (*)(PyObject* self, nb::object state);

/// Records that `run`, the function bound as `cls.run`, is the own body `body` of the C++ node
/// class `cls`, so that the graph engine may call `body` for nodes whose class finds that very
/// function as its `run`.
void register_run_body(nb::handle cls, nb::handle run, RunBody body);

/// The body recorded for the function `run` when `type` is its class or derives from it;
/// nullptr otherwise.
RunBody run_body(nb::handle run, PyTypeObject* type);

/// `Node::run` on `self`, a non-virtual call (see RunBody).
template <class Node> Task<nb::object> own_run_body(PyObject* self, nb::object state) {
    return nb::inst_ptr<Node>(nb::handle(self))->Node::run(std::move(state));
}

/// Binds `run` of the C++ node class `Node` (its own body) and marks the class concrete.
template <class Node, class... Opts> void bind_node(nb::class_<Node, Opts...>& cls) {
    def_node_ops<Node>(cls);
    register_run_body(cls, nb::getattr(cls, "run"), &own_run_body<Node>);
    kx::port::make_concrete(cls);
}

/// Binds `route` of the C++ router class `Router` (its own body) and marks the class concrete.
template <class Router, class... Opts> void bind_router(nb::class_<Router, Opts...>& cls) {
    def_router_ops<Router>(cls);
    kx::port::make_concrete(cls);
}

} // namespace kx::interfaces
