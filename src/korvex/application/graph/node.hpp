// Function nodes and the reserved node names, shared by the graph modules. Read these only after
// korvex.application.graph.node has loaded (kx::graph::load_node() imports it when needed).
#pragma once

#include "domain/interfaces/graph.hpp"

#include <nanobind/nanobind.h>

namespace kx::graph {
namespace nb = nanobind;

/// A plain async function adapted to BaseNode: `run(state)` is `await fn(state)`. Final, so the
/// compiled graph may call `fn_` itself for a node of exactly this class.
struct FunctionNode final : kx::interfaces::BaseNode {
    nb::object fn_;   ///< the wrapped function, shared with the caller; set once by the constructor
    nb::object name_; ///< the node's name (the function's __name__); set once by the constructor

    FunctionNode(nb::object fn, nb::object name) : fn_(std::move(fn)), name_(std::move(name)) {}
    Task<nb::object> run(nb::object state) override;
};

/// "__start__" and "__end__" as interned str objects, kept for the life of the process.
extern PyObject* START;
extern PyObject* END;
/// The _FunctionNode class (exact type: the compiled graph calls `fn_` directly for it).
extern PyTypeObject* FunctionNodeType;

/// Imports korvex.application.graph.node if it has not loaded yet.
void load_node();

/// Raises `cls(message)`; the message is kept as the str it is (names may hold any code point).
[[noreturn]] inline void raise_message(PyObject* cls, nb::handle message) {
    nb::object error = nb::borrow(cls)(message);
    PyErr_SetObject(cls, error.ptr());
    throw nb::python_error();
}

/// `a == b` for node names (any objects, compared as Python compares them).
inline bool same_name(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

} // namespace kx::graph
