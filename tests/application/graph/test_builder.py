import pytest

from korvex.application.graph.builder import GraphBuilder
from korvex.application.graph.compiled import CompiledGraph
from korvex.application.graph.edges import ConditionalEdge, Edge
from korvex.application.graph.node import END, START, node
from korvex.shared.errors import GraphConfigError


async def step(state):
    return state


def router(state):
    return "x"


N = node(step)


def build(nodes=(), edges=(), conditional=()):
    b = GraphBuilder()
    for name in nodes:
        b.add_node(name, N)
    for src, dst in edges:
        b.add_edge(src, dst)
    for src, mapping in conditional:
        b.add_conditional_edges(src, router, mapping)
    return b


def test_operations_return_the_builder_and_record_in_order():
    b = GraphBuilder()
    mapping = {"x": "b"}
    assert b.add_node("a", N) is b
    assert b.add_edge(START, "a") is b
    assert b.add_conditional_edges("a", router, mapping) is b
    assert b.set_entry_point("a") is b
    assert b.set_finish_point("a") is b
    assert b._nodes == {"a": N}
    assert b._edges == [Edge(START, "a"), Edge(START, "a"), Edge("a", END)]
    assert b._conditional_edges == [ConditionalEdge("a", router, mapping)]
    assert b._conditional_edges[0].mapping is mapping


def test_add_node_replaces_and_rejects_reserved_names():
    b = GraphBuilder()
    other = node(step)
    b.add_node("a", N).add_node("a", other)
    assert b._nodes["a"] is other
    for name in (START, END):
        with pytest.raises(GraphConfigError) as info:
            b.add_node(name, N)
        assert str(info.value) == f"'{name}' is reserved and cannot be used as a node name."
    assert list(b._nodes) == ["a"]


@pytest.mark.parametrize(
    "builder,max_steps,message",
    [
        (build(), 0, "max_steps must be >= 1."),
        (build(["a"], [("a", "ghost")]), -3, "max_steps must be >= 1."),
        (build(["a"], [(START, "a"), ("a", "ghost")]), 50, "Edge references unknown node 'ghost'."),
        (build(["a"], [(START, "a"), ("x", "y")]), 50, "Edge references unknown node 'x'."),
        (build(["a"], [(START, "a"), ("p", "a"), ("a", "q")]), 50,
         "Edge references unknown node 'p'."),
        (build(["a"], [(START, "a"), ("a", "bad")], [("ghost", {})]), 50,
         "Edge references unknown node 'bad'."),
        (build(["a"], [(START, "a")], [("ghost", {"x": "a"})]), 50,
         "Conditional edge src 'ghost' is not a declared node."),
        (build(["a"], [(START, "a")], [("a", {"x": "a", "y": "nowhere"})]), 50,
         "Conditional edge mapping points to unknown node 'nowhere'."),
        (build(["a"], [(START, "a")], [("a", {"x": START})]), 50,
         "Conditional edge mapping points to unknown node '__start__'."),
        (build(["a"], [("a", END)]), 50,
         "Graph has no entry point. Call set_entry_point() or add_edge(START, ...)."),
        (build(["b", "a", "c"], [(START, END)]), 50,
         "Unreachable nodes detected: ['a', 'b', 'c']"),
        (build(["a", "end"], [(START, "a")], [("a", {"end": END})]), 50,
         "Unreachable nodes detected: ['end']"),
        (build(["a", "z", "m"], [(START, "a"), ("z", "m")]), 50,
         "Unreachable nodes detected: ['m', 'z']"),
        (build(["a"], [(START, "a"), ("a", "\ud800")]), 50,
         "Edge references unknown node '\ud800'."),
        (build(["a", "it's"], [(START, "a")]), 50,
         "Unreachable nodes detected: [\"it's\"]"),
    ],
    ids=["zero-steps", "negative-steps-before-graph", "unknown-dst", "unknown-src-first",
         "earliest-edge", "normal-before-conditional", "conditional-src", "conditional-mapping",
         "mapping-to-start", "no-entry", "start-to-end-only", "end-key-not-a-path",
         "sorted-unreachable", "lone-surrogate", "quote-in-name"],
)
def test_validation_messages(builder, max_steps, message):
    with pytest.raises(GraphConfigError) as info:
        builder.compile(max_steps=max_steps)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "builder,max_steps",
    [
        (build(), 1),
        (build([], [(START, END), (END, END)], [(START, {"k": END})]), 1),
        (build(["a"], [], [(START, {"x": "a"})]), 50),
        (build(["a"], [(START, "a")], [("a", {"x": END})]), 50),
        (build(["a", "b"], [(START, "a"), ("a", "b"), ("a", END)]), 50),
        (build(["a", "b"], [(START, END), (END, "b"), (START, "a")]), 50),
    ],
    ids=["empty", "no-nodes-with-entry", "conditional-entry", "route-to-end", "shadowed-edge",
         "edge-out-of-end"],
)
def test_valid_graphs_compile(builder, max_steps):
    assert isinstance(builder.compile(max_steps=max_steps), CompiledGraph)


def test_reachable_nodes():
    b = build(["a", "b", "c", "d"], [(START, "a"), ("a", "b")], [("b", {"k": "c", "e": END})])
    assert b._reachable_nodes() == {"a", "b", "c"}


def test_compile_copies_containers_and_shares_objects():
    bus, cp = object(), object()
    mapping = {"x": END}
    b = build(["a"], [(START, "a")], [("a", mapping)])
    g = b.compile(checkpointer=cp, max_steps=7, event_bus=bus)
    assert g._nodes == b._nodes and g._nodes is not b._nodes
    assert g._nodes["a"] is N
    assert (g._checkpointer, g._max_steps, g._event_bus) == (cp, 7, bus)
    assert g._conditional["a"] is b._conditional_edges[0]
    assert g._normal == {START: "a"}
    b.add_node("late", N)
    assert "late" not in g._nodes
    with pytest.raises(GraphConfigError):
        b.compile()
    b.add_edge("a", "late")
    g2 = b.compile()
    assert "late" in g2._nodes and g2 is not g and g2._nodes["a"] is g._nodes["a"]
    assert g2._max_steps == 50 and g2._checkpointer is None and g2._event_bus is None


def test_compile_leaves_the_builder_unchanged():
    b = build(["a"], [(START, "a")])
    before = (dict(b._nodes), list(b._edges), list(b._conditional_edges))
    b.compile()
    with pytest.raises(GraphConfigError):
        b.compile(max_steps=0)
    assert (b._nodes, b._edges, b._conditional_edges) == before


def test_builder_documentation_and_generic():
    assert GraphBuilder.__doc__.startswith("Assembles a state graph from nodes and edges.")
    assert GraphBuilder[int] is not None
