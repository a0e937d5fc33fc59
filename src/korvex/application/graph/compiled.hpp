// CompiledGraph: runs a state graph. The constructor indexes the edges once by source into a
// native table, so that choosing the next node is an array read (normal edge) or one resolve
// (conditional edge). A run keeps all its working data in its own coroutine frame; the graph is
// read-only after construction and may serve concurrent runs on one event loop. GIL held
// throughout.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace kx::graph {
namespace nb = nanobind;

/// How a run asks a conditional edge's router for its key, decided when the graph is built.
enum class RouterCall : uint8_t {
    ASK,   ///< look at the router at every step (a router whose kind may change)
    ROUTE, ///< a BaseRouter: await `router.route(state)`
    AWAIT, ///< a coroutine function: await `router(state)`
    PLAIN, ///< a plain function: `router(state)` is the key
};

/// One source or destination name of the edge tables.
struct Vertex {
    nb::object name; ///< the name as the edges give it
    int32_t normal;  ///< destination of the normal edge: a vertex index, NO_EDGE or TO_END
    nb::object cond; ///< the conditional edge leaving this name; invalid when there is none
    /// What `call` was decided for: the edge's router then, its class, and for a function its
    /// code object. A run uses `call` only while the edge still holds that very router and the
    /// router still has that class and code.
    nb::object router;
    PyTypeObject* router_type = nullptr;
    nb::object router_code;
    RouterCall call = RouterCall::ASK;
    /// The node table's entry for `name` as a run last read it, and the table's version then
    /// (kx::compat::dict_version): reused while the table is that unchanged dict.
    mutable nb::object node;
    mutable uint64_t node_version = 0;
    /// For `node` a function node: its function, which a run calls itself. With `node_type` set:
    /// the `run` function of that class (borrowed pointer, compared only) at version tag
    /// `node_tag`, which a run calls with the node while the class keeps that tag.
    mutable nb::object node_fn;
    mutable PyTypeObject* node_type = nullptr;
    mutable unsigned int node_tag = 0;
    /// The attribute dict of `node` and its version (kx::compat::dict_version) when a run last
    /// found no `run` of the node's own in it; null when unknown. Read only below Python 3.12,
    /// where the version is the dict's own tag, unique to that dict and that state of it.
    mutable PyObject* own_dict = nullptr;
    mutable uint64_t own_dict_version = 0;
    mutable PyObject** own_dict_at = nullptr; ///< where `node` keeps its dict (fixed per object)
};

struct CompiledGraph {
    static constexpr int32_t NO_EDGE = -1;
    static constexpr int32_t TO_END = -2;

    nb::object nodes_;        ///< the caller's node table, shared: entries added later are found
    bool nodes_followed_ = false; ///< nodes_ is a dict whose changes dict_version() shows
    nb::object event_bus_;    ///< None, or the bus every event of every run goes to
    nb::object checkpointer_; ///< None, or where thread states are loaded and saved
    nb::object max_steps_;    ///< the step limit as given (its text goes into the error)
    int64_t limit_;           ///< max_steps_ as a step count (see limit_generic_)
    bool limit_generic_;      ///< max_steps_ is neither int nor float: compare in Python per step
    nb::dict normal_;         ///< source name -> destination name (last edge wins)
    nb::dict conditional_;    ///< source name -> ConditionalEdge (last edge wins)
    std::vector<Vertex> vertices_; ///< every source and normal destination name
    nb::dict index_;               ///< name -> position in vertices_
    int32_t start_;                ///< vertex of START, or NO_EDGE when no edge leaves it

    CompiledGraph(nb::object nodes, nb::handle edges, nb::handle conditional_edges,
                  nb::object checkpointer, nb::object max_steps, nb::object event_bus);
};

/// The CompiledGraph class object; set when korvex.application.graph.compiled loads.
extern PyObject* CompiledGraphType;

} // namespace kx::graph
