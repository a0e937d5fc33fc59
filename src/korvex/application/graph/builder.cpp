// korvex.application.graph.builder: GraphBuilder, which collects nodes and edges, validates the
// whole graph once in compile, and hands a CompiledGraph new containers holding the same node
// objects, edge records, routers and mappings. Names may be any hashable object; only add_node
// tests its argument at once.
#include "application/graph/compiled.hpp"
#include "application/graph/edges.hpp"
#include "application/graph/node.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"
#include "shared/errors.hpp"

namespace kx::graph {
namespace {

// The builder keeps only these three Python containers. builder_traverse and builder_clear show
// them to the cycle collector, so a node that refers back to its builder can still be collected.
struct GraphBuilder {
    nb::dict nodes_;             ///< name -> node; a later node of the same name replaces it
    nb::list edges_;             ///< every Edge, in the order added
    nb::list conditional_edges_; ///< every ConditionalEdge, in the order added
};

/// `self` of the methods that touch the containers: nanobind converts it only from a constructed
/// GraphBuilder (or subclass), so the pointer is always valid.
using Self = nb::pointer_and_handle<GraphBuilder>;

// same_name decides equality with START and END. Edges may use reserved names at either end, and
// validate accepts them there without a declared node, but add_node refuses them as keys.
bool is_reserved(nb::handle name) { return same_name(name, START) || same_name(name, END); }

[[noreturn]] void config_error(nb::str message) {
    raise_message(kx::errors::GraphConfigError, message);
}

// Returns the builder itself as a new reference, so calls chain, as in
// b.add_node(...).add_edge(...).
nb::object add_node(Self self, nb::object name, nb::object node) {
    if (is_reserved(name))
        config_error(nb::str("'{}' is reserved and cannot be used as a node name.").format(name));
    // An existing key keeps both its place in the dict and its first key object; only the node
    // object changes. The name must be hashable, or this assignment raises TypeError.
    self.p->nodes_[name] = node;
    return nb::borrow(self.h);
}

nb::object add_edge(Self self, nb::object src, nb::object dst) {
    // Neither end is checked here. Every edge is kept, duplicates included, but the compiled graph
    // stores normal edges in a dict by src. After add_edge(a, b) and then add_edge(a, c), a run
    // follows only a to c, while reachability still counts b.
    self.p->edges_.append(kx::rec::make(nb::handle(EdgeType), {src, dst}));
    return nb::borrow(self.h);
}

// The router and mapping are stored as given. A second conditional edge from the same src also
// replaces the first one in the compiled graph.
nb::object add_conditional_edges(Self self, nb::object src, nb::object router,
                                 nb::object mapping) {
    self.p->conditional_edges_.append(
        kx::rec::make(nb::handle(ConditionalEdgeType), {src, router, mapping}));
    return nb::borrow(self.h);
}

nb::object set_entry_point(nb::object self, nb::object name) {
    // The call goes through attribute lookup rather than the C++ add_edge, so a subclass that
    // overrides add_edge also sees the edges made here.
    return self.attr("add_edge")(nb::handle(START), name);
}

nb::object set_finish_point(nb::object self, nb::object name) {
    return self.attr("add_edge")(name, nb::handle(END));
}

/// Names reachable from START over every recorded edge, START and END left out.
nb::set reachable_nodes(Self self) {
    GraphBuilder& b = *self.p;
    nb::dict succ;
    // Looks up a name's successor set, storing a new empty set on first use.
    // PyDict_GetItemWithError lets an error from a name's __hash__ or __eq__ propagate instead of
    // being read as absence.
    auto successors = [&succ](nb::handle name) -> nb::object {
        PyObject* s = PyDict_GetItemWithError(succ.ptr(), name.ptr());
        if (s) return nb::borrow(s);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::set fresh;
        succ[name] = fresh;
        return fresh;
    };
    // Declared nodes with no outgoing edge still get an empty entry.
    for (nb::handle name : b.nodes_.keys())
        successors(name);
    successors(nb::handle(START));
    successors(nb::handle(END));
    for (nb::handle e : b.edges_) {
        nb::object set = successors(e.attr("src"));
        if (PySet_Add(set.ptr(), e.attr("dst").ptr()) < 0) throw nb::python_error();
    }
    // Only the mapping's values count as destinations; its keys play no part in reachability.
    for (nb::handle e : b.conditional_edges_) {
        nb::object set = successors(e.attr("src"));
        for (nb::handle dst : e.attr("mapping").attr("values")())
            if (PySet_Add(set.ptr(), dst.ptr()) < 0) throw nb::python_error();
    }
    nb::set visited;
    nb::list stack;
    stack.append(nb::handle(START));
    // The walk is iterative, over an explicit stack. A name is marked when popped, so a cycle such
    // as retrieve, grade, rewrite, retrieve visits each name once.
    while (nb::len(stack) > 0) {
        nb::object name = stack.attr("pop")();
        if (visited.contains(name)) continue;
        visited.add(name);
        // A name reached only as a destination, such as an undeclared one, has no entry. It stays
        // in the visited set but leads nowhere.
        PyObject* s = PyDict_GetItemWithError(succ.ptr(), name.ptr());
        if (!s) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        for (nb::handle next : nb::handle(s))
            stack.append(next);
    }
    // For the linear preset this leaves {retrieve, rerank, generate}.
    visited.discard(nb::handle(START));
    visited.discard(nb::handle(END));
    return visited;
}

void validate(Self self, nb::object max_steps) {
    GraphBuilder& b = *self.p;
    nb::object one = nb::int_(1);
    // The comparison uses Python's <, so 0 or -1 raise GraphConfigError and 1.5 passes. None,
    // which cannot be compared with an int, makes the comparison itself raise TypeError.
    int too_small = PyObject_RichCompareBool(max_steps.ptr(), one.ptr(), Py_LT);
    if (too_small < 0) throw nb::python_error();
    if (too_small) config_error(nb::str("max_steps must be >= 1."));

    // Membership follows the names' hashing and equality, so 1 and 1.0 count as one declared name.
    auto declared = [&b](nb::handle name) { return b.nodes_.contains(name); };
    for (nb::handle e : b.edges_) {
        for (const char* end : {"src", "dst"}) {
            nb::object name = e.attr(end);
            if (!declared(name) && !is_reserved(name))
                config_error(nb::str("Edge references unknown node '{}'.").format(name));
        }
    }
    for (nb::handle e : b.conditional_edges_) {
        nb::object src = e.attr("src");
        // A conditional edge's src may be START. Its mapping values, however, may only be declared
        // nodes or END, so a mapping to START fails below.
        if (!declared(src) && !is_reserved(src))
            config_error(nb::str("Conditional edge src '{}' is not a declared node.").format(src));
        for (nb::handle dst : e.attr("mapping").attr("values")())
            if (!declared(dst) && !same_name(dst, END))
                config_error(
                    nb::str("Conditional edge mapping points to unknown node '{}'.").format(dst));
    }

    // Any edge leaving START counts as an entry, normal or conditional. Each scan stops at its
    // first match.
    bool entry = false;
    for (nb::handle e : b.edges_)
        if (same_name(e.attr("src"), START)) {
            entry = true;
            break;
        }
    if (!entry)
        for (nb::handle e : b.conditional_edges_)
            if (same_name(e.attr("src"), START)) {
                entry = true;
                break;
            }
    // A builder with no nodes needs no entry point and has nothing unreachable, so compile
    // succeeds on an empty GraphBuilder.
    if (!entry && nb::len(b.nodes_) > 0)
        config_error(
            nb::str("Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."));

    nb::set reachable = reachable_nodes(self);
    nb::list unreachable;
    for (nb::handle name : b.nodes_.keys())
        if (!reachable.contains(name)) unreachable.append(name);
    if (nb::len(unreachable) > 0) {
        // Sorting makes the message independent of insertion order. Names that cannot be compared
        // with each other, such as a str and an int, make sort raise TypeError instead of
        // GraphConfigError.
        unreachable.sort();
        config_error(nb::str("Unreachable nodes detected: {}").format(nb::repr(unreachable)));
    }
}

nb::object compile(Self self, nb::object checkpointer, nb::object max_steps,
                   nb::object event_bus) {
    // Validation fails before anything is copied or built.
    validate(self, max_steps);
    GraphBuilder& b = *self.p;
    // New containers mean builder calls made after compile leave this graph unchanged.
    nb::object nodes = nb::steal(PyDict_Copy(b.nodes_.ptr()));
    nb::object edges = nb::steal(PySequence_List(b.edges_.ptr()));
    nb::object conditional = nb::steal(PySequence_List(b.conditional_edges_.ptr()));
    if (!nodes.is_valid() || !edges.is_valid() || !conditional.is_valid()) throw nb::python_error();
    // CompiledGraphType is filled in by the compiled module, which this module's init imports. A
    // null value raises RuntimeError here rather than being called.
    if (!CompiledGraphType) {
        PyErr_SetString(PyExc_RuntimeError, "korvex is gone: the interpreter is finalising");
        throw nb::python_error();
    }
    // Arguments are passed by keyword, by the names of CompiledGraph's constructor. max_steps goes
    // through unchanged, so the compiled graph handles an int, a float or another type itself.
    return nb::borrow(CompiledGraphType)(
        nb::arg("nodes") = nodes, nb::arg("edges") = edges,
        nb::arg("conditional_edges") = conditional, nb::arg("checkpointer") = checkpointer,
        nb::arg("max_steps") = max_steps, nb::arg("event_bus") = event_bus);
}

// Each call goes through attribute lookup on the object the previous call returned, so subclass
// overrides take part. Running a preset twice on one builder replaces the three nodes and adds
// duplicate edges.
nb::object linear_rag_preset(nb::object self, nb::object retriever, nb::object reranker,
                             nb::object llm) {
    nb::object b = self.attr("add_node")("retrieve", retriever);
    b = b.attr("add_node")("rerank", reranker);
    b = b.attr("add_node")("generate", llm);
    b = b.attr("add_edge")(nb::handle(START), "retrieve");
    b = b.attr("add_edge")("retrieve", "rerank");
    b = b.attr("add_edge")("rerank", "generate");
    return b.attr("add_edge")("generate", nb::handle(END));
}

nb::object corrective_rag_preset(nb::object self, nb::object retriever, nb::object grader,
                                 nb::object rewriter, nb::object generator, nb::object router) {
    nb::object b = self.attr("add_node")("retrieve", retriever);
    b = b.attr("add_node")("grade", grader);
    b = b.attr("add_node")("rewrite", rewriter);
    b = b.attr("add_node")("generate", generator);
    b = b.attr("add_edge")(nb::handle(START), "retrieve");
    b = b.attr("add_edge")("retrieve", "grade");
    // The keys "rewrite" and "generate" lead to the nodes of the same names. The retrieve, grade,
    // rewrite loop ends only when the router picks generate or a run reaches max_steps.
    nb::dict mapping;
    mapping["rewrite"] = "rewrite";
    mapping["generate"] = "generate";
    b = b.attr("add_conditional_edges")("grade", router, mapping);
    b = b.attr("add_edge")("rewrite", "retrieve");
    return b.attr("add_edge")("generate", nb::handle(END));
}

// Gives the type's bare __name__. Two tools whose classes share a name become one key in the
// mapping, and the second add_node replaces the first tool.
nb::object class_name(nb::handle obj) {
    return nb::handle((PyObject*)Py_TYPE(obj.ptr())).attr("__name__");
}

nb::object agentic_rag_preset(nb::object self, nb::object tools, nb::object agent,
                              nb::object tool_router) {
    nb::dict mapping;
    // tools is iterated twice, so it must be a collection. A generator would be used up by this
    // loop, leaving no tool nodes to add.
    for (nb::handle tool : tools) {
        nb::object name = class_name(tool);
        mapping[name] = name;
    }
    // Set after the tools, so a tool class named "end" loses its mapping entry to END.
    mapping["end"] = nb::handle(END);
    nb::object b = self.attr("add_node")("agent", agent);
    for (nb::handle tool : tools) {
        nb::object name = class_name(tool);
        b = b.attr("add_node")(name, tool);
        // Every tool leads back to the agent, which closes the loop; only the agent's conditional
        // edge can reach END.
        b = b.attr("add_edge")(name, "agent");
    }
    b = b.attr("add_edge")(nb::handle(START), "agent");
    return b.attr("add_conditional_edges")("agent", tool_router, mapping);
}

// The heap type is visited along with the containers. An instance whose C++ object is not yet
// constructed is skipped, since its containers are not valid yet.
int builder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    GraphBuilder* b = nb::inst_ptr<GraphBuilder>(self);
    Py_VISIT(b->nodes_.ptr());
    Py_VISIT(b->edges_.ptr());
    Py_VISIT(b->conditional_edges_.ptr());
    return 0;
}

// The containers are emptied in place, so the _nodes, _edges and _conditional_edges attributes
// keep returning the same, now empty, objects.
int builder_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    GraphBuilder* b = nb::inst_ptr<GraphBuilder>(self);
    b->nodes_.clear();
    b->edges_.clear();
    b->conditional_edges_.clear();
    return 0;
}

// Passed through nb::type_slots, so these hooks become part of the nanobind type.
PyType_Slot builder_slots[] = {
    {Py_tp_traverse, (void*)builder_traverse},
    {Py_tp_clear, (void*)builder_clear},
    {0, nullptr},
};

} // namespace
} // namespace kx::graph

KX_MODULE(korvex_application_graph_builder) {
    using namespace kx::graph;
    // GraphConfigError, START, END and the edge record types must be loaded before any method uses
    // them. Importing compiled sets CompiledGraphType before compile can run.
    kx::errors::load();
    load_node();
    load_edges();
    kx::import("korvex.application.graph.compiled");
    m.doc() = "The graph builder: declare, validate and compile state graphs.";
    m.attr("S") = kx::import("typing").attr("TypeVar")("S");
    // Marks a parameter that also accepts None, so None reaches the functions as an object instead
    // of being refused by the binding.
    auto none = [](const char* name) { return nb::arg(name).none(); };
    auto cls =
        nb::class_<GraphBuilder>(m, "GraphBuilder", "Assembles a state graph from nodes and edges.",
                                 nb::type_slots(builder_slots))
            .def(nb::init<>())
            .def_ro("_nodes", &GraphBuilder::nodes_)
            .def_ro("_edges", &GraphBuilder::edges_)
            .def_ro("_conditional_edges", &GraphBuilder::conditional_edges_)
            .def("add_node", &add_node, none("name"), none("node"),
                 "Register a node under a name; returns the builder.")
            .def("add_edge", &add_edge, none("src"), none("dst"),
                 "Add a normal edge from src to dst; returns the builder.")
            .def("add_conditional_edges", &add_conditional_edges, none("src"), none("router"),
                 none("mapping"),
                 "Add a conditional edge whose router picks the destination; returns the "
                 "builder.")
            .def("set_entry_point", &set_entry_point, none("name"),
                 "Add an edge from START to the node; returns the builder.")
            .def("set_finish_point", &set_finish_point, none("name"),
                 "Add an edge from the node to END; returns the builder.")
            .def("linear_rag_preset", &linear_rag_preset, none("retriever"), none("reranker"),
                 none("llm"), "Shortcut: retrieve → rerank → generate.")
            .def("corrective_rag_preset", &corrective_rag_preset, none("retriever"), none("grader"),
                 none("rewriter"), none("generator"), none("router"),
                 "Corrective-RAG: retrieve → grade → (rewrite loop | generate).")
            .def("agentic_rag_preset", &agentic_rag_preset, none("tools"), none("agent"),
                 none("tool_router"), "Agent-loop: agent → (tool_call loop | end).")
            .def("compile", &compile, nb::arg("checkpointer").none() = nb::none(),
                 nb::arg("max_steps").none() = 50, nb::arg("event_bus").none() = nb::none(),
                 "Validate the graph and return a CompiledGraph.")
            .def("_validate", &validate, none("max_steps"),
                 "Raise GraphConfigError at the first fault of the graph.")
            .def("_reachable_nodes", &reachable_nodes, "Names of the nodes reachable from START.");
    // Together with the S TypeVar, this lets GraphBuilder[S] be written in annotations, returning
    // a types.GenericAlias as builtin generics do.
    cls.attr("__class_getitem__") =
        kx::import("builtins").attr("classmethod")(kx::import("types").attr("GenericAlias"));
    kx::set_all(m, {"GraphBuilder"});
}
