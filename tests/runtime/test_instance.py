"""Native instances that were never initialised (`T.__new__(T)`), or methods called with a
foreign `self`, are refused with TypeError wherever C++ reads the object behind them. Each case
runs in a child process, so that a crash fails only its own case."""

import asyncio

import pytest
from child import in_child

from korvex.application.graph import GraphBuilder, node
from korvex.infrastructure.checkpointers.memory import InMemoryCheckpointer
from korvex.shared.events import PipelineEventBus


async def _same(state):
    return state


def _one_node_graph(the_node, **compile_args):
    builder = GraphBuilder()
    builder.add_node("a", the_node)
    builder.set_entry_point("a")
    builder.set_finish_point("a")
    return builder.compile(**compile_args)


def _graph_with_blank_node():
    kind = type(node(_same))
    result = asyncio.run(_one_node_graph(kind.__new__(kind)).ainvoke({}))
    raise result.error  # the run's Err carries what the node's call raised


def _graph_with_blank_bus():
    graph = _one_node_graph(node(_same), event_bus=PipelineEventBus.__new__(PipelineEventBus))
    raise asyncio.run(graph.ainvoke({})).error


def _checkpointer_op(self, op):
    def case():
        call = {"aput": lambda f: f(self, "t", 1), "aget": lambda f: f(self, "t"),
                "adelete": lambda f: f(self, "t")}[op]
        asyncio.run(call(getattr(InMemoryCheckpointer, op)))
    return case


CASES = [
    ("graph node", _graph_with_blank_node),
    ("event bus", _graph_with_blank_bus),
] + [
    (f"checkpointer {op} {who}",
     _checkpointer_op(self() if callable(self) else self, op))
    for op in ("aput", "aget", "adelete")
    for who, self in (("blank", lambda: InMemoryCheckpointer.__new__(InMemoryCheckpointer)),
                      ("foreign", object()))
]


@pytest.mark.parametrize("case", [c for _, c in CASES], ids=[n for n, _ in CASES])
def test_blank_or_foreign_self_is_refused(case):
    outcome = in_child(case)
    assert outcome[:2] == ("raised", "TypeError")


def test_checkpointer_still_works_after_the_check(run):
    cp = InMemoryCheckpointer()
    run(cp.aput("t", {"x": 1}))
    assert run(cp.aget("t")) == {"x": 1} and cp._store == {"t": {"x": 1}}
    run(cp.adelete("t"))
    assert run(cp.aget("t")) is None
