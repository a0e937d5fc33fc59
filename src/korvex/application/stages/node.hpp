// How the library's stages and routers are bound: C++ classes derived from the graph ports
// BaseNode and BaseRouter, each with a trampoline so that a Python subclass's `async def run`
// (or `route`) is what C++ callers reach through the virtual. The Python-facing `run`/`route` is
// the class's own body, so `super().run(state)` in a subclass reaches it.
#pragma once

#include "domain/interfaces/graph.hpp"
#include "runtime/module_table.hpp"
#include "runtime/task.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/trampoline.h>

namespace kx::app {
namespace nb = nanobind;

using StageBase = kx::domain::BaseNode;
using RouterBase = kx::domain::BaseRouter;

template <class Stage> struct StageTrampoline : Stage {
    NB_TRAMPOLINE(Stage, 1);
    Task<nb::object> run(nb::object state) override { NB_OVERRIDE(run, state); }
};

template <class Router> struct RouterTrampoline : Router {
    NB_TRAMPOLINE(Router, 1);
    Task<nb::object> route(nb::object state) override { NB_OVERRIDE(route, state); }
};

/// Binds `Stage` (derived from BaseNode) as a concrete node class with its async `run`.
template <class Stage> auto bind_stage(nb::module_ m, const char* name, const char* doc) {
    kx::import("korvex.domain.interfaces.graph");
    nb::class_<Stage, StageBase, StageTrampoline<Stage>> cls(m, name, doc);
    kx::domain::bind_node(cls);
    return cls;
}

/// Binds `Router` (derived from BaseRouter) as a concrete router class with its async `route`.
template <class Router> auto bind_router(nb::module_ m, const char* name, const char* doc) {
    kx::import("korvex.domain.interfaces.graph");
    nb::class_<Router, RouterBase, RouterTrampoline<Router>> cls(m, name, doc);
    kx::domain::bind_router(cls);
    return cls;
}

} // namespace kx::app
