// Edge records and route resolution, shared by the graph modules. Read these only after
// korvex.application.graph.edges has loaded (kx::graph::load_edges() imports it when needed).
#pragma once

#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

namespace kx::graph {
namespace nb = nanobind;

/// The record types Edge (src, dst) and ConditionalEdge (src, router, mapping).
extern PyObject* EdgeType;
extern PyObject* ConditionalEdgeType;

/// BaseRouter of korvex.domain.interfaces.graph; a borrowed class kept alive by its module.
extern PyObject* BaseRouterType;

/// Field positions of ConditionalEdge.
constexpr Py_ssize_t COND_SRC = 0, COND_ROUTER = 1, COND_MAPPING = 2;

/// ConditionalEdge.resolve: asks the edge's router for a key and maps it to a destination name.
/// Raises KeyError for a key the mapping lacks; router errors propagate unchanged.
Task<nb::object> resolve(nb::object edge, nb::object state);

/// Field `i` (named `name`) of a ConditionalEdge.
nb::object field(nb::handle edge, Py_ssize_t i, const char* name);

/// The destination that the mapping of `edge` gives `key`, a router's answer. Raises KeyError
/// for a key the mapping lacks.
nb::object destination(nb::handle edge, nb::handle key);

/// Imports korvex.application.graph.edges if it has not loaded yet.
void load_edges();

} // namespace kx::graph
