// Function nodes and the reserved node names, shared by the graph modules. Read these only after
// korvex.application.graph.node has loaded (kx::graph::load_node() imports it when needed).
#pragma once

#include <nanobind/nanobind.h>

namespace kx::graph {
namespace nb = nanobind;

/// A plain async function adapted to the node protocol: `run(state)` is `await fn(state)`.
struct FunctionNode {
    nb::object fn_;   ///< the wrapped function, shared with the caller; set once by the constructor
    nb::object name_; ///< the function's __name__ at wrapping time; set once by the constructor
};

/// "__start__" and "__end__" as interned str objects, kept for the life of the process.
extern PyObject* START;
extern PyObject* END;
/// The _FunctionNode class (exact type: the compiled graph calls `fn_` directly for it).
extern PyTypeObject* FunctionNodeType;

/// Imports korvex.application.graph.node if it has not loaded yet.
void load_node();

} // namespace kx::graph
