import asyncio
import dataclasses
import functools
import gc
import inspect
import os
import re
import time
import types
import weakref

import pytest

from korvex.application.graph.builder import GraphBuilder
from korvex.application.graph.compiled import CompiledGraph
from korvex.application.graph.edges import ConditionalEdge, Edge
from korvex.application.graph.node import END, START, node
from korvex.domain.interfaces.graph import BaseNode, BaseRouter
from korvex.shared.errors import GraphRecursionError
from korvex.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)
from korvex.shared.result import Err, Ok

from .conftest import FakeCheckpointer, RecordingBus

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def tagger(tag, log=None):
    """A node that appends its tag to the state (a list) and returns it."""

    async def fn(state):
        if log is not None:
            log.append((tag, state))
        state.append(tag)
        return state

    fn.__name__ = tag
    return node(fn)


def const_router(*keys):
    """A router that returns its keys one after another (the last one repeats)."""
    calls = []

    async def route(state):
        calls.append(state)
        return keys[min(len(calls) - 1, len(keys) - 1)]

    route.calls = calls
    return route


def graph(nodes, edges=(), conditional=(), checkpointer=None, max_steps=50, event_bus=None):
    return CompiledGraph(
        nodes=nodes,
        edges=[Edge(s, d) for s, d in edges],
        conditional_edges=[ConditionalEdge(s, r, m) for s, r, m in conditional],
        checkpointer=checkpointer,
        max_steps=max_steps,
        event_bus=event_bus,
    )


def summary(events):
    out = []
    for e in events:
        if isinstance(e, NodeStarted):
            out.append(("start", e.node_name))
        elif isinstance(e, NodeCompleted):
            out.append(("done", e.node_name))
        elif isinstance(e, ConditionalRouteSelected):
            out.append(("route", e.src, e.selected))
        elif isinstance(e, GraphCompleted):
            out.append(("graph", e.steps))
        elif isinstance(e, CheckpointSaveFailedWarning):
            out.append(("save-failed", e.thread_id, e.reason))
    return out


def test_linear_run_events_and_result(run, bus):
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("a", "b"), ("b", END)],
              event_bus=bus)
    state = []
    result = run(g.ainvoke(state))
    assert type(result) is Ok and result.value is state and state == ["a", "b"]
    assert summary(bus.events) == [("start", "a"), ("done", "a"), ("start", "b"), ("done", "b"),
                                   ("graph", 2)]
    run_ids = {e.run_id for e in bus.events}
    assert len(run_ids) == 1 and UUID4.match(run_ids.pop())
    for e in bus.events:
        if isinstance(e, (NodeCompleted, GraphCompleted)):
            assert type(e.duration_ms) is float and e.duration_ms >= 0
    assert bus.events[-1].duration_ms >= bus.events[1].duration_ms

    run(g.ainvoke([]))
    assert bus.events[0].run_id != bus.events[-1].run_id


def test_conditional_route_event_order(run, bus):
    router = const_router("go")
    g = graph({"a": tagger("a"), "b": tagger("b"), "c": tagger("c")},
              [(START, "a"), ("a", "c"), ("b", END)], [("a", router, {"go": "b"})], event_bus=bus)
    result = run(g.ainvoke([]))
    assert result.value == ["a", "b"]
    assert summary(bus.events) == [("start", "a"), ("done", "a"), ("route", "a", "b"),
                                   ("start", "b"), ("done", "b"), ("graph", 2)]


def test_route_to_end(run, bus):
    g = graph({"a": tagger("a")}, [(START, "a")], [("a", const_router("stop"), {"stop": END})],
              event_bus=bus)
    assert run(g.ainvoke([])).value == ["a"]
    assert summary(bus.events)[-2:] == [("route", "a", "__end__"), ("graph", 1)]


@pytest.mark.parametrize(
    "edges,conditional",
    [((), ()), ([(START, END)], ()), ((), [(START, const_router("x"), {"x": END})])],
    ids=["no-entry", "start-to-end", "conditional-start-to-end"],
)
def test_run_without_first_node(run, bus, edges, conditional):
    cp = FakeCheckpointer()
    g = graph({"a": tagger("a")}, edges, conditional, checkpointer=cp, event_bus=bus)
    state = []
    result = run(g.ainvoke(state, thread_id="t"))
    assert result.value is state and state == []
    assert summary(bus.events) == [("graph", 0)]
    assert cp.store == {"t": state}


def test_start_prefers_normal_edge_and_routes_silently(run, bus):
    router = const_router("x")
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a")], [(START, router, {"x": "b"})],
              event_bus=bus)
    assert run(g.ainvoke([])).value == ["a"]
    assert router.calls == []

    router = const_router("x")
    bus.events.clear()
    g = graph({"b": tagger("b")}, [], [(START, router, {"x": "b"})], event_bus=bus)
    assert run(g.ainvoke([])).value == ["b"]
    assert len(router.calls) == 1
    assert summary(bus.events) == [("start", "b"), ("done", "b"), ("graph", 1)]


def test_edge_precedence_after_a_node(run):
    nodes = {"a": tagger("a"), "b": tagger("b"), "c": tagger("c")}
    g = graph(nodes, [(START, "a"), ("a", "b")], [("a", const_router("x"), {"x": "c"})])
    assert run(g.ainvoke([])).value == ["a", "c"]
    g = graph(nodes, [(START, "a"), ("a", "b"), ("a", "c")])
    assert run(g.ainvoke([])).value == ["a", "c"]


def test_step_limit_on_a_cycle(run, bus):
    cp = FakeCheckpointer()
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("a", "b")],
              [("b", const_router("again"), {"again": "a"})], checkpointer=cp, max_steps=3,
              event_bus=bus)
    result = run(g.ainvoke([], thread_id="t"))
    assert type(result) is Err and type(result.error) is GraphRecursionError
    assert str(result.error) == (
        "Graph exceeded max_steps=3. Increase max_steps or fix a runaway cycle.")
    assert summary(bus.events) == [("start", "a"), ("done", "a"), ("start", "b"), ("done", "b"),
                                   ("route", "b", "a"), ("start", "a"), ("done", "a")]
    assert cp.calls == [("aget", "t")]


def test_exactly_max_steps_then_end(run, bus):
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("a", "b"), ("b", END)],
              max_steps=2, event_bus=bus)
    result = run(g.ainvoke([]))
    assert type(result) is Ok and bus.events[-1].steps == 2


def test_direct_construction_with_zero_steps(run):
    g = graph({"a": tagger("a")}, [(START, "a")], max_steps=0)
    result = run(g.ainvoke([]))
    assert str(result.error) == (
        "Graph exceeded max_steps=0. Increase max_steps or fix a runaway cycle.")
    assert type(run(graph({}, [], max_steps=0).ainvoke([]))) is Ok


def test_checkpoint_load_and_save(run):
    stored = ["stored"]
    log = []
    cp = FakeCheckpointer({"t": stored})
    g = graph({"a": tagger("a", log)}, [(START, "a")], checkpointer=cp)
    given = []
    result = run(g.ainvoke(given, thread_id="t"))
    assert log[0][1] is stored and result.value is stored and given == []
    assert cp.calls == [("aget", "t"), ("aput", "t", stored)]

    cp.calls.clear()
    result = run(g.ainvoke(given, thread_id="other"))
    assert result.value is given and cp.store["other"] is given

    cp.calls.clear()
    run(g.ainvoke([]))
    assert cp.calls == []
    run(g.ainvoke([], thread_id=""))
    assert cp.calls[0] == ("aget", "")


def test_failed_save_is_a_warning(run, bus):
    cp = FakeCheckpointer(fail_put=OSError("disk full"))
    g = graph({"a": tagger("a")}, [(START, "a")], checkpointer=cp, event_bus=bus)
    result = run(g.ainvoke([], thread_id="t"))
    assert type(result) is Ok
    assert summary(bus.events)[-2:] == [("graph", 1), ("save-failed", "t", "disk full")]
    assert bus.events[-1] == CheckpointSaveFailedWarning(thread_id="t", reason="disk full")


def test_failed_save_without_bus_still_ok(run):
    cp = FakeCheckpointer(fail_put=OSError("disk full"))
    g = graph({"a": tagger("a")}, [(START, "a")], checkpointer=cp)
    assert type(run(g.ainvoke([], thread_id="t"))) is Ok


def test_unprotected_regions_propagate(run, bus):
    boom = OSError("db down")
    g = graph({"a": tagger("a")}, [(START, "a")], checkpointer=FakeCheckpointer(fail_get=boom),
              event_bus=bus)
    with pytest.raises(OSError) as info:
        run(g.ainvoke([], thread_id="t"))
    assert info.value is boom and bus.events == []

    async def bad_router(state):
        raise ValueError("no route")

    g = graph({"a": tagger("a")}, [], [(START, bad_router, {"x": "a"})])
    with pytest.raises(ValueError):
        run(g.ainvoke([]))
    g = graph({"a": tagger("a")}, [], [(START, const_router("nope"), {"x": "a"})])
    with pytest.raises(KeyError):
        run(g.ainvoke([]))


@pytest.mark.parametrize("fail_on", ["GraphCompleted", "CheckpointSaveFailedWarning"])
def test_completion_handlers_propagate(run, fail_on):
    boom = RuntimeError("handler")
    bus = RecordingBus(fail_on=fail_on, error=boom)
    cp = FakeCheckpointer(fail_put=OSError("x") if fail_on != "GraphCompleted" else None)
    g = graph({"a": tagger("a")}, [(START, "a")], checkpointer=cp, event_bus=bus)
    with pytest.raises(RuntimeError) as info:
        run(g.ainvoke([], thread_id="t"))
    assert info.value is boom
    if fail_on == "GraphCompleted":
        assert cp.calls == [("aget", "t")]


@pytest.mark.parametrize("fail_on", ["NodeStarted", "NodeCompleted", "ConditionalRouteSelected"])
def test_loop_handlers_become_err(run, fail_on):
    boom = RuntimeError("handler")
    bus = RecordingBus(fail_on=fail_on, error=boom)
    cp = FakeCheckpointer()
    g = graph({"a": tagger("a")}, [(START, "a")], [("a", const_router("x"), {"x": END})],
              checkpointer=cp, event_bus=bus)
    result = run(g.ainvoke([], thread_id="t"))
    assert type(result) is Err and result.error is boom
    assert "GraphCompleted" not in bus.names() and cp.calls == [("aget", "t")]


def test_node_error_is_err(run, bus):
    boom = ValueError("node failed")

    @node
    async def fail(state):
        raise boom

    g = graph({"a": tagger("a"), "f": fail, "b": tagger("b")},
              [(START, "a"), ("a", "f"), ("f", "b")], event_bus=bus)
    state = []
    result = run(g.ainvoke(state))
    assert type(result) is Err and result.error is boom
    assert summary(bus.events) == [("start", "a"), ("done", "a"), ("start", "f")]
    assert state == ["a"]


@pytest.mark.parametrize(
    "router,mapping,error",
    [(const_router("missing"), {"x": "b"}, KeyError), (lambda s: 1 / 0, {"x": "b"}, ZeroDivisionError),
     (const_router("x"), {"x": START}, KeyError)],
    ids=["missing-key", "router-raises", "route-to-start"],
)
def test_route_errors_are_err(run, router, mapping, error):
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a")], [("a", router, mapping)])
    result = run(g.ainvoke([]))
    assert type(result) is Err and type(result.error) is error


def test_unknown_node_name(run):
    g = graph({"a": tagger("a")}, [(START, "a"), ("a", "ghost")])
    result = run(g.ainvoke([]))
    assert type(result.error) is KeyError
    assert result.error.args == ("ghost",) and str(result.error) == "'ghost'"


def test_node_returning_none(run):
    log = []

    @node
    async def nothing(state):
        return None

    cp = FakeCheckpointer()
    router = const_router("x")
    g = graph({"n": nothing, "b": tagger("b", log)}, [(START, "n")], [("n", router, {"x": END})],
              checkpointer=cp)
    result = run(g.ainvoke([], thread_id="t"))
    assert type(result) is Ok and result.value is None
    assert router.calls == [None] and cp.store == {"t": None}


def test_plain_function_node_fails_as_err(run):
    g = graph({"a": node(lambda s: s)}, [(START, "a")])
    assert type(run(g.ainvoke([])).error) is TypeError


def test_cancellation_propagates(run, bus):
    cp = FakeCheckpointer()

    @node
    async def hang(state):
        await asyncio.Event().wait()

    g = graph({"h": hang}, [(START, "h")], checkpointer=cp, event_bus=bus)

    async def main():
        task = asyncio.ensure_future(g.ainvoke([], thread_id="t"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert summary(bus.events) == [("start", "h")]
    assert cp.calls == [("aget", "t")]


def test_node_table_is_shared_edge_lists_are_not(run):
    nodes = {"a": tagger("a")}
    edges = [Edge(START, "a"), Edge("a", "b")]
    g = CompiledGraph(nodes, edges, [], None, 50, None)
    assert g._nodes is nodes
    assert type(run(g.ainvoke([])).error) is KeyError
    nodes["b"] = tagger("b")
    assert run(g.ainvoke([])).value == ["a", "b"]
    edges.append(Edge("b", "a"))
    assert run(g.ainvoke([])).value == ["a", "b"]


def test_thread_id_is_keyword_only(run):
    g = graph({}, [])
    with pytest.raises(TypeError):
        g.ainvoke([], "t")


def test_concurrent_runs_keep_their_own_state(run, bus):
    @node
    async def slow(state):
        await asyncio.sleep(0)
        state.append("slow")
        return state

    g = graph({"s": slow, "b": tagger("b")}, [(START, "s"), ("s", "b")], event_bus=bus)

    async def main():
        return await asyncio.gather(g.ainvoke([1]), g.ainvoke([2]))

    r1, r2 = run(main())
    assert r1.value == [1, "slow", "b"] and r2.value == [2, "slow", "b"]
    completed = [e for e in bus.events if isinstance(e, GraphCompleted)]
    assert len({e.run_id for e in completed}) == 2


def test_with_the_library_bus(run):
    bus = PipelineEventBus()
    seen = []

    async def on_started(event):
        seen.append(("started", event.node_name))

    bus.subscribe(NodeStarted, on_started)
    bus.subscribe(GraphCompleted, lambda e: seen.append(("graph", e.steps)))
    g = GraphBuilder().add_node("a", tagger("a")).set_entry_point("a").compile(event_bus=bus)
    assert run(g.ainvoke([])).value == ["a"]
    assert seen == [("started", "a"), ("graph", 1)]


def test_internal_operations(run, bus):
    router = const_router("x")
    g = graph({"a": tagger("a")}, [(START, "a"), ("a", END), ("b", "a")],
              [("c", router, {"x": END})], event_bus=bus)
    assert run(g._next("a", [], "rid")) is None
    assert run(g._next("b", [], "rid")) == "a"
    assert run(g._next("zzz", [], "rid")) is None
    assert run(g._next("c", [], "rid")) is None
    assert bus.events == [ConditionalRouteSelected(src="c", selected=END, run_id="rid")]
    run(g._emit("anything"))
    assert bus.events[-1] == "anything"
    cp = FakeCheckpointer({"t": "stored"})
    g = graph({}, [], checkpointer=cp)
    assert run(g._load_checkpoint("given", "t")) == "stored"
    assert run(g._load_checkpoint("given", None)) == "given"
    run(g._save_checkpoint("final", "t"))
    assert cp.store["t"] == "final"


def test_documentation_and_generic():
    assert "Executes a compiled state graph." in CompiledGraph.__doc__
    assert "Cycles are bounded by max_steps." in CompiledGraph.__doc__
    assert CompiledGraph[list] is not None


def test_cpp_error_of_a_node_is_err(run):
    testing = pytest.importorskip("korvex._testing")
    g = graph({"a": node(lambda s: testing.raise_error("runtime", "cpp failed"))}, [(START, "a")])
    result = run(g.ainvoke([]))
    assert type(result) is Err
    assert type(result.error) is RuntimeError and str(result.error) == "cpp failed"


@pytest.mark.parametrize("ran", [False, True])
def test_reference_cycles_are_collected(run, ran):
    import gc

    deleted = []

    class Sentinel:
        def __del__(self):
            deleted.append(True)

    box = []

    async def fn(state, box=box):
        return state

    n = node(fn)
    g = graph({"a": n}, [(START, "a")])
    if ran:  # what a run remembers of its nodes is part of the cycle too
        assert run(g.ainvoke([])).value == []
    b = GraphBuilder().add_node("a", n)
    box.extend([g, b, Sentinel()])
    del g, b, n, fn, box
    gc.collect()
    assert deleted == [True]


def test_thread_state_with_the_library_checkpointer(run):
    from korvex.infrastructure.checkpointers.memory import InMemoryCheckpointer

    cp = InMemoryCheckpointer()
    g = (GraphBuilder().add_node("a", tagger("a")).set_entry_point("a").set_finish_point("a")
         .compile(checkpointer=cp))
    first = run(g.ainvoke([], thread_id="t")).value
    second = run(g.ainvoke([], thread_id="t")).value
    assert second is first and first == ["a", "a"]
    assert run(cp.aget("t")) is first


def _unbuilt(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize(
    "call",
    [
        lambda: CompiledGraph.ainvoke(object(), []),
        lambda: _unbuilt(CompiledGraph).ainvoke([]),
        lambda: CompiledGraph.astream(object(), []),
        lambda: _unbuilt(CompiledGraph).astream([]),
        lambda: CompiledGraph._next(object(), "a", [], "rid"),
        lambda: CompiledGraph._emit(object(), "event"),
        lambda: CompiledGraph._load_checkpoint(object(), [], "t"),
        lambda: CompiledGraph._save_checkpoint(object(), [], "t"),
        lambda: GraphBuilder.add_node(object(), "a", tagger("a")),
        lambda: _unbuilt(GraphBuilder).add_edge("a", "b"),
        lambda: GraphBuilder.add_conditional_edges(object(), "a", len, {}),
        lambda: GraphBuilder.compile(object()),
        lambda: GraphBuilder._validate(object(), 1),
        lambda: GraphBuilder._reachable_nodes(object()),
        lambda: _unbuilt(type(tagger("a"))).__name__,
    ],
    ids=["ainvoke", "ainvoke-unbuilt", "astream", "astream-unbuilt", "_next", "_emit",
         "_load_checkpoint", "_save_checkpoint", "add_node", "add_edge-unbuilt",
         "add_conditional_edges", "compile", "_validate", "_reachable_nodes", "node-name-unbuilt"],
)
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")
def test_methods_refuse_what_is_not_a_built_instance(call):
    with pytest.raises(TypeError):
        call()


def test_resolve_refuses_other_objects_and_unset_fields(run):
    with pytest.raises(TypeError) as info:
        ConditionalEdge.resolve(Edge("a", "b"), None)
    assert str(info.value) == (
        "descriptor 'resolve' for 'ConditionalEdge' objects doesn't apply to a 'Edge' object")
    with pytest.raises(AttributeError):
        run(_unbuilt(ConditionalEdge).resolve(None))


def test_handler_tables_changed_during_a_run_are_followed(run):
    bus = PipelineEventBus()
    seen = []

    def late(event):
        seen.append(("late", type(event).__name__, event.node_name))

    def on_started(event):
        seen.append(("started", event.node_name))
        if event.node_name == "a":
            bus._handlers[NodeCompleted] = [late]  # a new list, mid-run
        else:
            bus._handlers = {}  # a new table: nothing after this is heard

    bus.subscribe(NodeStarted, on_started)
    bus.subscribe(NodeCompleted, lambda e: seen.append(("early", e.node_name)))
    bus.subscribe(GraphCompleted, lambda e: seen.append(("graph",)))
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("a", "b"), ("b", END)],
              event_bus=bus)
    assert run(g.ainvoke([])).value == ["a", "b"]
    assert seen == [("started", "a"), ("late", "NodeCompleted", "a"), ("started", "b")]


class TagNode(BaseNode):
    """Appends its tag; instances keep attributes in a dict."""

    def __init__(self, tag):
        self.tag = tag

    async def run(self, state):
        return state + [self.tag]


class SlotNode(BaseNode):
    __slots__ = ()

    async def run(self, state):
        return state + ["slot"]


class DictSlotNode(BaseNode):
    """Instances keep their attributes in a __dict__ slot."""

    __slots__ = ("__dict__",)

    async def run(self, state):
        return state + ["dict-slot"]


def chain(*nodes):
    names = [f"n{i}" for i in range(len(nodes))]
    edges = [(START, names[0])] + list(zip(names, names[1:])) + [(names[-1], END)]
    return graph(dict(zip(names, nodes)), edges)


def test_node_classes_run_their_own_run(run):
    probe = pytest.importorskip("korvex._testing_domain")
    g = chain(TagNode("py"), SlotNode(), DictSlotNode(), probe.TupleNode())
    assert run(g.ainvoke([])).value == ("node", ["py", "slot", "dict-slot"])


def test_a_changed_class_run_is_followed(run):
    class Base(TagNode):
        pass

    class Sub(Base):
        pass

    g = chain(Sub("s"))
    assert run(g.ainvoke([])).value == ["s"]

    async def twice(self, state):
        return state + [self.tag] * 2

    Base.run = twice  # a base changes: the subclass sees it
    assert run(g.ainvoke([])).value == ["s", "s"]

    async def marked(self, state):
        return state + ["sub"]

    Sub.run = marked
    assert run(g.ainvoke([])).value == ["sub"]
    del Sub.run
    assert run(g.ainvoke([])).value == ["s", "s"]


def _set_run(n, fn):
    n.run = fn


def _new_dict_with_run(n, fn):
    n.__dict__ = {**vars(n), "run": fn}


def _run_into_dict(n, fn):
    vars(n)["run"] = fn


def test_a_node_given_another_class_runs_that_class_run(run):
    class First(BaseNode):
        async def run(self, state):
            return state + ["first"]

    class Second(BaseNode):
        async def run(self, state):
            return state + ["second"]

    n = First()
    g = chain(n)
    for _ in range(3):
        assert run(g.ainvoke([])).value == ["first"]
    n.__class__ = Second
    assert run(g.ainvoke([])).value == ["second"]
    n.__class__ = First
    assert run(g.ainvoke([])).value == ["first"]


class BareNode(BaseNode):
    """Has no attribute of its own until one is set."""

    async def run(self, state):
        return state + ["bare"]


@pytest.mark.parametrize("cls", [TagNode, DictSlotNode, BareNode])
@pytest.mark.parametrize("give", [_set_run, _new_dict_with_run, _run_into_dict])
def test_an_instance_run_hides_the_class_run(run, cls, give):
    n = cls("x") if cls is TagNode else cls()
    g = chain(n)
    for _ in range(3):
        assert run(g.ainvoke([])).value != ["own"]

    async def own(state):
        return state + ["own"]

    give(n, own)
    assert run(g.ainvoke([])).value == ["own"]
    del n.run
    assert run(g.ainvoke([])).value != ["own"]
    give(n, own)
    assert run(g.ainvoke([])).value == ["own"]


@pytest.mark.parametrize("call", [
    lambda g: g.ainvoke([]),
    lambda g: g.ainvoke(state=[]),
    lambda g: g.ainvoke([], thread_id=None),
    lambda g: g.ainvoke(thread_id=None, state=[]),
    lambda g: CompiledGraph.ainvoke(g, []),
])
def test_every_way_of_calling_ainvoke_runs(run, call):
    assert run(call(chain(TagNode("a")))).value == ["a"]


@pytest.mark.parametrize("call", [
    lambda g: g.ainvoke(),
    lambda g: g.ainvoke([], None),
    lambda g: g.ainvoke([], thread=None),
    lambda g: CompiledGraph.ainvoke(object(), []),
    lambda g: CompiledGraph.ainvoke(CompiledGraph.__new__(CompiledGraph), []),
])
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized:RuntimeWarning")
def test_ainvoke_refuses_wrong_calls(call):
    with pytest.raises(TypeError):
        call(chain(TagNode("a")))


@pytest.mark.parametrize("make", [TagNode, tagger])
def test_a_node_replaced_in_the_table_after_compile_is_run(run, make):
    g = chain(make("a"), make("b"))
    assert run(g.ainvoke([])).value == ["a", "b"]
    g._nodes["n1"] = make("c")
    assert run(g.ainvoke([])).value == ["a", "c"]
    g._nodes["n1"] = TagNode("d") if make is tagger else tagger("d")  # the other kind
    assert run(g.ainvoke([])).value == ["a", "d"]
    del g._nodes["n1"]
    result = run(g.ainvoke([]))
    assert type(result) is Err and type(result.error) is KeyError


class InlineNode(BaseNode):
    """Keeps its attributes the interpreter's default way (inline, no dict until needed)."""

    def __init__(self):
        self.calls = 0

    async def run(self, state):
        self.calls += 1
        return state + [self.calls]


def test_an_instance_run_set_after_many_runs_still_wins(run):
    n = InlineNode()
    g = chain(n)
    for i in range(1, 4):
        assert run(g.ainvoke([])).value == [i]

    async def own(state):
        return state + ["own"]

    setattr(n, "run", own)
    assert run(g.ainvoke([])).value == ["own"]
    del n.run
    assert run(g.ainvoke([])).value == [4] and n.calls == 4


def test_an_unbuilt_cpp_node_fails_as_its_run_does(run):
    probe = pytest.importorskip("korvex._testing_domain")
    n = probe.SameNode.__new__(probe.SameNode)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError) as direct:
        run(n.run([]))
    with pytest.warns(RuntimeWarning):
        result = run(chain(n).ainvoke([]))
    assert type(result) is Err and type(result.error) is TypeError
    assert str(result.error) == str(direct.value)


class KeyRouter(BaseRouter):
    async def route(self, state):
        return "go" if len(state) < 3 else "stop"


class Keys:
    def plain(self, state):
        return "go" if len(state) < 3 else "stop"

    async def asynchronous(self, state):
        return self.plain(state)


def plain_router(state):
    return "go" if len(state) < 3 else "stop"


async def async_router(state):
    return plain_router(state)


def with_attribute(fn):
    fn.calls = 0  # a function with a __dict__ of its own
    return fn


@pytest.mark.parametrize(
    "router",
    [
        plain_router,
        async_router,
        lambda state: plain_router(state),
        Keys().plain,
        Keys().asynchronous,
        functools.partial(async_router),
        functools.partial(plain_router),
        KeyRouter(),
        with_attribute(lambda state: plain_router(state)),
        with_attribute(functools.wraps(plain_router)(lambda s: plain_router(s))),
    ],
    ids=["plain", "async", "lambda", "method", "async-method", "partial-async", "partial-plain",
         "base-router", "with-dict", "wrapped"],
)
def test_router_kinds(run, bus, router):
    g = graph({"a": tagger("a")}, [(START, "a")], [("a", router, {"go": "a", "stop": END})],
              event_bus=bus)
    assert run(g.ainvoke([])).value == ["a", "a", "a"]
    assert summary(bus.events).count(("route", "a", "a")) == 2
    # a second run decides the same way
    assert run(g.ainvoke([])).value == ["a", "a", "a"]


def test_a_router_that_changes_kind_after_compile(run):
    def router(state):
        return "go" if len(state) < 3 else "stop"

    edge = ConditionalEdge("a", router, {"go": "a", "stop": END})
    g = CompiledGraph(nodes={"a": tagger("a")}, edges=[Edge(START, "a")], conditional_edges=[edge],
                      checkpointer=None, max_steps=10, event_bus=None)
    assert run(g.ainvoke([])).value == ["a"] * 3

    router.__code__ = async_router.__code__  # now a coroutine function
    assert run(g.ainvoke([])).value == ["a"] * 3

    async def stop_at_once(state):
        return "stop"

    edge.router = stop_at_once  # another router on the same edge
    assert run(g.ainvoke([])).value == ["a"]
    edge.router = KeyRouter()
    assert run(g.ainvoke([])).value == ["a"] * 3


@pytest.mark.skipif(not hasattr(inspect, "markcoroutinefunction"), reason="Python 3.12 on")
def test_a_router_marked_after_compile(run):
    async def key(state):
        return "stop"

    made = []

    def router(state):
        made.append(key(state))
        return made[-1]

    g = graph({"a": tagger("a")}, [(START, "a")], [("a", router, {"stop": END})])
    result = run(g.ainvoke([]))
    assert type(result.error) is KeyError  # called plainly: the coroutine is the key
    made.pop().close()
    inspect.markcoroutinefunction(router)
    assert asyncio.iscoroutinefunction(router)
    assert run(g.ainvoke([])).value == ["a"]


@types.coroutine
def pause(tag):
    """Suspends once, handing `tag` out; gives what is sent back in."""
    return (yield tag)


def test_a_node_that_suspends_gets_what_is_sent_thrown_or_closed():
    log = []

    async def waits(state):
        try:
            got = await pause("first")
            got2 = await pause("second")
            return state + [got, got2]
        except ValueError as e:
            return state + [f"caught {e}"]
        finally:
            log.append("finally")

    g = chain(node(waits), tagger("b"))
    c = g.ainvoke([])
    assert c.send(None) == "first"
    assert c.send("x") == "second"
    with pytest.raises(StopIteration) as done:
        c.send("y")
    assert done.value.value.value == ["x", "y", "b"]

    c = g.ainvoke([])
    assert c.send(None) == "first"
    with pytest.raises(StopIteration) as done:
        c.throw(ValueError("boom"))
    assert done.value.value.value == ["caught boom", "b"]

    c = g.ainvoke([])
    assert c.send(None) == "first"
    c.close()
    assert log == ["finally"] * 3


@pytest.mark.parametrize("with_started", [True, False])
def test_durations_cover_their_node_or_run_and_never_a_start_handler(run, with_started):
    bus = PipelineEventBus()
    done = {}
    if with_started:
        bus.subscribe(NodeStarted, lambda e: time.sleep(0.2))
    bus.subscribe(NodeCompleted, lambda e: done.__setitem__(e.node_name, e.duration_ms))
    bus.subscribe(GraphCompleted, lambda e: done.__setitem__("graph", e.duration_ms))

    async def slow(state):
        await asyncio.sleep(0.05)
        return state

    g = graph({"n0": tagger("fast"), "n1": node(slow), "n2": tagger("last")},
              [(START, "n0"), ("n0", "n1"), ("n1", "n2"), ("n2", END)], event_bus=bus)
    assert type(run(g.ainvoke([]))) is Ok
    assert 0 <= done["n0"] < 100 and 0 <= done["n2"] < 100
    assert done["n1"] >= 49
    assert done["graph"] >= done["n0"] + done["n1"] + done["n2"] + (600 if with_started else 0) - 1


def routed():
    """A router that always picks the same key."""
    return lambda state: "go"


EVENT_TYPES = (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted)


def fields_of(event):
    return (type(event),) + tuple(getattr(event, f.name) for f in dataclasses.fields(event))


@pytest.mark.parametrize("keep", ["nothing", "events", "every other event", "durations"])
def test_published_events_keep_what_they_were_published_with(run, keep):
    # handlers that keep nothing, the events, some of them, or only a field: whatever a handler
    # was given stays as it was when the handler got it, across runs
    bus = PipelineEventBus()
    seen, kept = [], []

    def handler(event):
        fields = fields_of(event)
        seen.append(fields)
        if keep == "events" or (keep == "every other event" and len(seen) % 2):
            kept.append((event, fields))
        elif keep == "durations" and hasattr(event, "duration_ms"):
            kept.append((event.duration_ms, event.duration_ms.hex()))

    for t in EVENT_TYPES:
        bus.subscribe(t, handler)
    g = graph({"a": tagger("a"), "b": tagger("b"), "c": tagger("c")},
              [(START, "a"), ("c", END)],
              [("a", routed(), {"go": "b"}), ("b", routed(), {"go": "c"})], event_bus=bus)
    for _ in range(3):
        seen.clear()
        assert run(g.ainvoke([])).value == ["a", "b", "c"]
        run_id = seen[0][2]
        assert UUID4.match(run_id)
        expected = []
        for name, nxt in (("a", "b"), ("b", "c"), ("c", None)):
            expected += [(NodeStarted, name, run_id), (NodeCompleted, name, run_id)]
            if nxt:
                expected.append((ConditionalRouteSelected, name, nxt, run_id))
        expected.append((GraphCompleted, run_id, 3))
        assert [f[:-1] if f[0] in (NodeCompleted, GraphCompleted) else f for f in seen] == \
            expected
        durations = [f[-1] for f in seen if f[0] in (NodeCompleted, GraphCompleted)]
        assert all(type(d) is float and d >= 0 for d in durations)
        assert durations[-1] >= sum(durations[:-1])
    for item, then in kept:
        now = item.hex() if type(item) is float else fields_of(item)
        assert now == then


def test_the_collector_finds_no_emptied_event(run):
    bus = PipelineEventBus()
    for t in EVENT_TYPES:
        bus.subscribe(t, lambda e: None)
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("b", END)],
              [("a", routed(), {"go": "b"})], event_bus=bus)
    for _ in range(3):
        run(g.ainvoke([]))
    for o in gc.get_objects():
        if type(o) in EVENT_TYPES:
            fields_of(o)  # every field is set
            repr(o)


def test_events_of_concurrent_runs_stay_whole_while_handlers_await(run):
    bus = PipelineEventBus()
    seen = []

    async def handler(event):
        before = fields_of(event)
        await asyncio.sleep(0)
        assert fields_of(event) == before
        seen.append(before)

    for t in EVENT_TYPES:
        bus.subscribe(t, handler)
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("b", END)],
              [("a", routed(), {"go": "b"})], event_bus=bus)

    async def main():
        return await asyncio.gather(*(g.ainvoke([]) for _ in range(3)))

    assert [r.value for r in run(main())] == [["a", "b"]] * 3
    by_run = {}
    for f in seen:
        run_id = f[1 + [fl.name for fl in dataclasses.fields(f[0])].index("run_id")]
        by_run.setdefault(run_id, []).append(f[0])
    assert len(by_run) == 3
    for kinds in by_run.values():
        assert kinds == [NodeStarted, NodeCompleted, ConditionalRouteSelected, NodeStarted,
                         NodeCompleted, GraphCompleted]


class Name:
    """A node name that is not a string."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return isinstance(other, Name) and other.text == self.text


def test_events_kept_between_runs_hold_no_object_of_the_caller(run):
    bus = PipelineEventBus()
    for t in EVENT_TYPES:
        bus.subscribe(t, lambda e: None)
    name = Name("a")
    g = graph({name: tagger("a")}, [(START, name), (name, END)], event_bus=bus)
    assert run(g.ainvoke([])).value == ["a"]
    gone = weakref.ref(name)
    del g, name
    gc.collect()
    assert gone() is None


def one_node(n, bus):
    """A graph of one node, with a bus or without one (a run that starts on its first send)."""
    return graph({"n0": n}, [(START, "n0"), ("n0", END)],
                 event_bus=PipelineEventBus() if bus else None)


@pytest.mark.parametrize("bus", [False, True])
def test_nothing_runs_before_the_first_send(bus):
    ran = []

    async def fn(state):
        ran.append(state)
        return state

    g = one_node(node(fn), bus)
    g.ainvoke([]).close()
    with pytest.raises(KeyError):
        g.ainvoke([]).throw(KeyError("k"))
    c = g.ainvoke([])
    with pytest.raises(TypeError, match="non-None"):
        c.send(1)
    c.close()
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        g.ainvoke([])
        gc.collect()
    assert ran == []
    assert type(asyncio.run(g.ainvoke([]))) is Ok and len(ran) == 1


@pytest.mark.parametrize("bus", [False, True])
def test_a_run_that_suspends_can_be_cancelled(run, bus):
    @node
    async def hang(state):
        await asyncio.Event().wait()

    g = one_node(hang, bus)

    async def main():
        task = asyncio.ensure_future(g.ainvoke([]))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


def test_runs_awaited_from_cpp():
    kt = pytest.importorskip("korvex._testing")

    async def sleeps(state):
        await asyncio.sleep(0)
        return state + ["slept"]

    async def fails(state):
        raise ValueError("no")

    suspending = chain(node(sleeps), tagger("b"))
    assert asyncio.run(kt.await_it(suspending.ainvoke([]))).value == ["slept", "b"]
    failing = chain(tagger("a"), node(fails))
    error = asyncio.run(kt.await_it(failing.ainvoke([]))).error
    assert type(error) is ValueError and str(error) == "no"
    ending = chain(tagger("a"))
    assert asyncio.run(kt.await_it(ending.ainvoke([]))).value == ["a"]


def run_ids(g, bus_ids, runs):
    async def main():
        for _ in range(runs):
            await g.ainvoke([])

    bus_ids.clear()
    asyncio.run(main())
    return list(bus_ids)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_run_ids_are_new_in_every_run_and_in_a_forked_child():
    bus = PipelineEventBus()
    seen = []
    bus.subscribe(GraphCompleted, lambda e: seen.append(e.run_id))
    g = graph({"a": tagger("a")}, [(START, "a"), ("a", END)], event_bus=bus)
    first = run_ids(g, seen, 3000)
    assert len(set(first)) == 3000 and all(UUID4.match(i) for i in first)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: its ids go to the parent
        try:
            os.write(write, ",".join(run_ids(g, seen, 5)).encode())
        finally:
            os._exit(0)
    os.close(write)
    os.waitpid(pid, 0)
    with os.fdopen(read) as f:
        child = f.read().split(",")
    parent = run_ids(g, seen, 5)
    assert len(child) == 5 and not set(child) & set(parent)
