import pytest

from korvex.application.graph.builder import GraphBuilder
from korvex.application.graph.edges import Edge
from korvex.application.graph.node import END, START, _FunctionNode, node
from korvex.domain.interfaces.graph import BaseNode
from korvex.shared.errors import GraphConfigError


class Step(BaseNode):
    async def run(self, state):
        return state


class Search(Step):
    pass


class Calc(Step):
    pass


def make(cls_name):
    return type(cls_name, (Step,), {})()


def router(state):
    return "end"


def test_linear_preset():
    r, k, g = Step(), Step(), Step()
    b = GraphBuilder()
    assert b.linear_rag_preset(r, k, g) is b
    assert b._nodes == {"retrieve": r, "rerank": k, "generate": g}
    assert b._edges == [Edge(START, "retrieve"), Edge("retrieve", "rerank"),
                        Edge("rerank", "generate"), Edge("generate", END)]
    b.compile()


def test_corrective_preset():
    nodes = [Step() for _ in range(4)]
    b = GraphBuilder()
    assert b.corrective_rag_preset(*nodes, router) is b
    assert list(b._nodes) == ["retrieve", "grade", "rewrite", "generate"]
    assert b._edges == [Edge(START, "retrieve"), Edge("retrieve", "grade"),
                        Edge("rewrite", "retrieve"), Edge("generate", END)]
    (cond,) = b._conditional_edges
    assert (cond.src, cond.router, cond.mapping) == (
        "grade", router, {"rewrite": "rewrite", "generate": "generate"})
    assert list(cond.mapping) == ["rewrite", "generate"]
    b.compile()


def test_agentic_preset():
    s, c, agent = Search(), Calc(), Step()
    b = GraphBuilder()
    assert b.agentic_rag_preset([s, c], agent, router) is b
    assert b._nodes == {"agent": agent, "Search": s, "Calc": c}
    assert b._edges == [Edge("Search", "agent"), Edge("Calc", "agent"), Edge(START, "agent")]
    (cond,) = b._conditional_edges
    assert cond.src == "agent" and cond.router is router
    assert cond.mapping == {"Search": "Search", "Calc": "Calc", "end": END}
    b.compile()


def test_agentic_preset_function_nodes_collapse():
    @node
    async def one(state):
        return state

    @node
    async def two(state):
        return state

    b = GraphBuilder().agentic_rag_preset([one, two], Step(), router)
    assert b._nodes["_FunctionNode"] is two
    assert b._conditional_edges[0].mapping == {"_FunctionNode": "_FunctionNode", "end": END}
    assert b._edges.count(Edge("_FunctionNode", "agent")) == 2
    assert type(one) is _FunctionNode


def test_agentic_preset_edge_cases():
    b = GraphBuilder().agentic_rag_preset([], Step(), router)
    assert list(b._nodes) == ["agent"] and b._conditional_edges[0].mapping == {"end": END}
    b.compile()

    b = GraphBuilder().agentic_rag_preset([make("end")], Step(), router)
    assert b._conditional_edges[0].mapping == {"end": END}
    with pytest.raises(GraphConfigError) as info:
        b.compile()
    assert str(info.value) == "Unreachable nodes detected: ['end']"

    tool = make("agent")
    b = GraphBuilder().agentic_rag_preset([tool], Step(), router)
    assert b._nodes == {"agent": tool} and Edge("agent", "agent") in b._edges

    b = GraphBuilder()
    with pytest.raises(GraphConfigError) as info:
        b.agentic_rag_preset([Search(), make("__end__")], Step(), router)
    assert str(info.value) == "'__end__' is reserved and cannot be used as a node name."
    assert list(b._nodes) == ["agent", "Search"]


def test_preset_twice_doubles_edges():
    b = GraphBuilder()
    b.linear_rag_preset(Step(), Step(), Step()).linear_rag_preset(Step(), Step(), Step())
    assert len(b._nodes) == 3 and len(b._edges) == 8
    b.compile()


def test_preset_documentation():
    assert "Shortcut: retrieve → rerank → generate." in GraphBuilder.linear_rag_preset.__doc__
    assert ("Corrective-RAG: retrieve → grade → (rewrite loop | generate)."
            in GraphBuilder.corrective_rag_preset.__doc__)
    assert ("Agent-loop: agent → (tool_call loop | end)."
            in GraphBuilder.agentic_rag_preset.__doc__)
