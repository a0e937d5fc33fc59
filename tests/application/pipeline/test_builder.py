import pytest
from fakes import FakeRetriever, ScriptedLLM, make_state

from korvex.application.graph import node
from korvex.application.pipeline import PipelineBuilder
from korvex.application.stages import GeneratorStage, RetrieverStage
from korvex.domain.interfaces import BaseNode
from korvex.shared.errors import GraphConfigError, GraphRecursionError
from korvex.shared.events import NodeStarted, PipelineEventBus
from korvex.shared.result import Err, Ok


class Tag(BaseNode):
    """A node that records its tag in state.extra["seen"]."""

    def __init__(self, tag):
        self.tag = tag

    async def run(self, state):
        state.extra.setdefault("seen", []).append(self.tag)
        return state


def seen(run, graph):
    state = make_state()
    assert run(graph.ainvoke(state)) == Ok(state)
    return state.extra.get("seen", [])


@pytest.mark.parametrize(
    "name, label",
    [(None, "RetrieverStage"), ("", "RetrieverStage"), ("retrieve", "retrieve"), (" ", " ")],
    ids=["none", "empty", "given", "spaces"],
)
def test_labels(name, label):
    stage = RetrieverStage(FakeRetriever())
    builder = PipelineBuilder()
    assert builder.add_stage(stage, name) is builder
    assert builder._stages == [(label, stage)]


def test_default_labels_are_class_names():
    @node
    async def step(state):
        return state

    b = PipelineBuilder()
    b.add_stage(GeneratorStage(ScriptedLLM())).add_stage(step).add_stage(Tag("t"))
    assert [label for label, _ in b._stages] == ["GeneratorStage", "_FunctionNode", "Tag"]


def test_retrieval_preset_uses_fixed_labels():
    retriever, reranker = Tag("r"), Tag("k")
    b = PipelineBuilder()
    assert b.retrieval_preset(retriever) is b
    assert b._stages == [("RetrieverStage", retriever)]
    b.retrieval_preset(retriever=retriever, reranker=reranker, config=object())
    assert [label for label, _ in b._stages] == ["RetrieverStage"] * 2 + ["RerankerStage"]


def test_empty_builder_runs_no_node(run):
    graph = PipelineBuilder().build()
    assert seen(run, graph) == []


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["a"], ["a#0"]),
        (["a", "b", "c"], ["a#0", "b#1", "c#2"]),
        (["a", "b", "a"], ["a#2"]),
        (["a", "b", "c", "b"], ["a#0", "b#3"]),
    ],
    ids=["one", "chain", "label-repeated-at-end", "label-repeated-later"],
)
def test_chain_order_and_repeated_labels(run, labels, expected):
    b = PipelineBuilder()
    for i, label in enumerate(labels):
        b.add_stage(Tag(f"{label}#{i}"), label)
    assert seen(run, b.build()) == expected


def test_graphs_share_stages_and_keep_their_own_list(run):
    b = PipelineBuilder().add_stage(Tag("one"), "one")
    first = b.build()
    b.add_stage(Tag("two"), "two")
    assert seen(run, first) == ["one"]
    assert seen(run, b.build()) == ["one", "two"]
    assert b.build() is not b.build()


@pytest.mark.parametrize("label", ["__start__", "__end__"])
def test_reserved_labels_are_refused(label):
    b = PipelineBuilder().add_stage(Tag("x"), label)
    with pytest.raises(GraphConfigError) as info:
        b.build()
    assert str(info.value) == f"'{label}' is reserved and cannot be used as a node name."


def test_max_steps_below_one_is_refused():
    with pytest.raises(GraphConfigError, match=r"^max_steps must be >= 1\.$"):
        PipelineBuilder().add_stage(Tag("x")).build(None, 0)


def test_default_step_limit_is_200(run):
    b = PipelineBuilder()
    for i in range(200):
        b.add_stage(Tag(i), f"s{i}")
    assert len(seen(run, b.build())) == 200
    b.add_stage(Tag(200), "s200")
    result = run(b.build().ainvoke(make_state()))
    assert isinstance(result, Err) and isinstance(result.error, GraphRecursionError)
    assert str(result.error) == (
        "Graph exceeded max_steps=200. Increase max_steps or fix a runaway cycle."
    )


def test_checkpointer_and_event_bus_reach_the_graph(run):
    class Saver:
        def __init__(self):
            self.saved = {}

        async def aget(self, thread_id):
            return self.saved.get(thread_id)

        async def aput(self, thread_id, state):
            self.saved[thread_id] = state

        async def adelete(self, thread_id):
            self.saved.pop(thread_id, None)

    bus, started, saver = PipelineEventBus(), [], Saver()
    bus.subscribe(NodeStarted, lambda e: started.append(e.node_name))
    graph = (
        PipelineBuilder()
        .add_stage(Tag("a"), "a")
        .add_stage(Tag("b"), "b")
        .build(checkpointer=saver, max_steps=5, event_bus=bus)
    )
    state = make_state()
    assert run(graph.ainvoke(state, thread_id="t1")) == Ok(state)
    assert started == ["a", "b"] and saver.saved == {"t1": state}

