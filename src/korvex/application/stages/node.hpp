// How the library's stages and routers are bound: C++ classes derived from the graph ports
// BaseNode and BaseRouter, with the ports' trampolines so that a Python subclass's `async def run`
// (or `route`) is what C++ callers reach through the virtual. The Python-facing `run`/`route` is
// the class's own body, so `super().run(state)` in a subclass reaches it; its coroutine holds the
// object, so a stage may be dropped while its run is pending.
#pragma once

#include "runtime/gc.hpp"

#include "domain/interfaces/graph.hpp"
#include "runtime/module_table.hpp"
#include "runtime/port.hpp"
#include "runtime/task.hpp"

#include <nanobind/nanobind.h>

namespace kx::stages {
namespace nb = nanobind;

using StageBase = kx::interfaces::BaseNode;
using RouterBase = kx::interfaces::BaseRouter;

template <class Stage> Task<nb::object> own_run(nb::object self, Stage* stage, nb::object state) {
    co_return co_await stage->Stage::run(std::move(state));
}

template <class Router>
Task<nb::object> own_route(nb::object self, Router* router, nb::object state) {
    co_return co_await router->Router::route(std::move(state));
}

/// Binds `Stage` (derived from BaseNode) as a concrete node class with its async `run`.
/// `extra` goes to nb::class_ (the GC slots of a stage that holds Python objects).
template <class Stage, class... Extra>
auto bind_stage(nb::module_ m, const char* name, const char* doc, const Extra&... extra) {
    kx::import("korvex.domain.interfaces.graph");
    nb::class_<Stage, StageBase, kx::interfaces::NodeTrampoline<Stage>> cls(m, name, doc, extra...);
    auto run = [](nb::pointer_and_handle<Stage> self, nb::object state) {
        return own_run<Stage>(nb::borrow(self.h), self.p, std::move(state));
    };
    kx::port::def_async(cls, "run", run, nb::arg("state").none(),
                        "Run the stage on the run state and return the state for the next "
                        "node.\n\nA failure of a service the stage calls is recorded in "
                        "state.warnings as a PipelineWarning instead of being raised.");
    kx::interfaces::register_run_body(cls, nb::getattr(cls, "run"), &kx::interfaces::own_run_body<Stage>);
    kx::port::make_concrete(cls);
    // A node over RAGState, as a class derived from BaseNode[RAGState]; not generic itself.
    nb::object state = kx::import("korvex.application.graph.state").attr("RAGState");
    cls.attr("__orig_bases__") = nb::make_tuple(nb::type<StageBase>()[state]);
    cls.attr("__parameters__") = nb::tuple();
    return cls;
}

/// Binds `Router` (derived from BaseRouter) as a concrete router class with its async `route`.
template <class Router, class... Extra>
auto bind_router(nb::module_ m, const char* name, const char* doc, const Extra&... extra) {
    kx::import("korvex.domain.interfaces.graph");
    nb::class_<Router, RouterBase, kx::interfaces::RouterTrampoline<Router>> cls(m, name, doc,
                                                                                 extra...);
    auto route = [](nb::pointer_and_handle<Router> self, nb::object state) {
        return own_route<Router>(nb::borrow(self.h), self.p, std::move(state));
    };
    kx::port::def_async(cls, "route", route, nb::arg("state").none(),
                        "Return the routing key for the current state.");
    kx::port::make_concrete(cls);
    cls.attr("__parameters__") = nb::tuple(); // takes a state of any type, not generic itself
    return cls;
}

} // namespace kx::stages
