import asyncio

import pytest
from fakes import FakePromptRegistry, FakeReranker, FakeRetriever, ScriptedLLM, chunk, make_state

from korvex.application.pipeline import PipelineBuilder
from korvex.application.routing import LLMRouter
from korvex.application.stages import (
    GeneratorStage,
    ParallelStage,
    AggregatorStage,
    RerankerStage,
    RetrieverStage,
)
from korvex.domain.entities import AgentResponse, RetrievalConfig
from korvex.shared.errors import GenerationError, RetrievalError
from korvex.shared.events import NodeCompleted, PipelineEventBus, PipelineWarning
from korvex.shared.result import Err, Ok

DOCS = [
    chunk("c1", "Korvex is a RAG library.", 0.9),
    chunk("c2", "It is written in C++.", 0.3),
    chunk("c3", "Stages are graph nodes.", 0.6),
]


def pipeline(retriever, llm, reranker=None, **build):
    builder = PipelineBuilder().add_stage(RetrieverStage(retriever=retriever), "retrieve")
    if reranker is not None:
        builder.add_stage(RerankerStage(reranker=reranker), "rerank")
    builder.add_stage(GeneratorStage(llm=llm, registry=FakePromptRegistry({"p": "Be exact."})), "generate")
    return builder.build(**build)


def test_retrieve_rerank_generate(run):
    llm = ScriptedLLM("Korvex is a RAG library.")
    bus, completed = PipelineEventBus(), []
    bus.subscribe(NodeCompleted, lambda e: completed.append(e.node_name))
    graph = pipeline(FakeRetriever(list(DOCS)), llm, FakeReranker(), event_bus=bus)
    state = make_state("What is korvex?", prompt_name="p",
                       retrieval=RetrievalConfig(top_n=2, score_threshold=0.5))

    assert run(graph.ainvoke(state)) == Ok(state)

    assert completed == ["retrieve", "rerank", "generate"]
    assert [c.id for c in state.chunks] == ["c1", "c3"]
    assert state.reranker_scores == {"c1": 0.9, "c3": 0.6}
    assert state.answer == "Korvex is a RAG library."
    assert state.warnings == []
    [(messages, _)] = llm.calls
    assert messages == [
        {"role": "system", "content": "Be exact."},
        {
            "role": "user",
            "content": "Context:\nKorvex is a RAG library.\n\nStages are graph nodes.\n\n"
            "Question: What is korvex?",
        },
    ]


def test_port_errors_become_warnings_and_the_run_goes_on(run):
    llm = ScriptedLLM(Err(GenerationError("rate limited")))
    reranker = FakeReranker()
    graph = pipeline(FakeRetriever(Err(RetrievalError("index missing"))), llm, reranker)
    state = make_state("q")
    assert run(graph.ainvoke(state)) == Ok(state)
    assert reranker.calls == []
    assert state.answer is None and state.chunks == []
    assert state.warnings == [
        PipelineWarning(message="Retrieval failed: index missing", stage="RetrieverStage"),
        PipelineWarning(message="Generation failed: rate limited", stage="GeneratorStage"),
    ]
    assert llm.calls[0][0][-1]["content"] == "Context:\n\n\nQuestion: q"


def test_an_exception_in_a_stage_ends_the_run(run):
    llm = ScriptedLLM()
    error = RuntimeError("retriever crashed")
    graph = pipeline(FakeRetriever(error), llm)
    result = run(graph.ainvoke(make_state()))
    assert result == Err(error) and result.error is error
    assert llm.calls == []


def test_stream_mode_through_the_graph(run):
    llm = ScriptedLLM()
    graph = pipeline(FakeRetriever(list(DOCS)), llm)
    state = make_state(stream=True)
    assert run(graph.ainvoke(state)) == Ok(state)
    assert llm.calls == [] and llm.stream_reads == 0

    async def drain():
        return "".join([p async for p in state.stream_gen])

    assert run(drain()) == "Hello, world"


def test_python_subclass_overrides_run_inside_a_graph(run):
    class Upper(GeneratorStage):
        async def run(self, state):
            state = await super().run(state)
            state.answer = state.answer.upper()
            return state

    graph = PipelineBuilder().add_stage(Upper(ScriptedLLM("shout"))).build()
    state = make_state()
    assert run(graph.ainvoke(state)) == Ok(state)
    assert state.answer == "SHOUT"


def test_fan_out_and_merge(run):
    class Agent:
        def __init__(self, text):
            self.text = text

        async def ainvoke(self, query):
            await asyncio.sleep(0)
            return AgentResponse(output=f"{self.text}: {query.text}")

    graph = (
        PipelineBuilder()
        .add_stage(ParallelStage([Agent("a"), Agent("b")]))
        .add_stage(AggregatorStage())
        .build()
    )
    state = make_state("q")
    assert run(graph.ainvoke(state)) == Ok(state)
    assert state.answer == "a: q\n\nb: q"


def test_one_graph_serves_concurrent_runs(run):
    graph = pipeline(FakeRetriever(list(DOCS)), ScriptedLLM("x"), FakeReranker())

    async def main():
        states = [make_state(f"q{i}") for i in range(20)]
        results = await asyncio.gather(*(graph.ainvoke(s) for s in states))
        return states, results

    states, results = run(main())
    assert results == [Ok(s) for s in states]
    assert all(s.answer == "x" for s in states)


@pytest.mark.parametrize(
    "module, names",
    [
        ("korvex.application.pipeline", ["PipelineBuilder"]),
        (
            "korvex.application.stages",
            ["RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage",
             "ParallelStage", "AggregatorStage", "DefaultMerger"],
        ),
        ("korvex.application.routing", ["BaseRouter", "LLMRouter"]),
        ("korvex.application.reranker_helper", ["rerank"]),
    ],
)
def test_public_names(module, names):
    import importlib

    assert importlib.import_module(module).__all__ == names


def test_application_package_reexports_in_order():
    import korvex.application as app
    import korvex.application.stages as stages

    mine = ["PipelineBuilder", "RetrieverStage", "RerankerStage", "GeneratorStage",
            "PromptLoaderStage", "ParallelStage", "AggregatorStage", "BaseRouter", "LLMRouter"]
    assert [n for n in app.__all__ if n in mine] == mine
    assert app.RetrieverStage is stages.RetrieverStage
    assert "DefaultMerger" not in app.__all__ and "BaseMerger" not in stages.__all__


def test_stages_are_nodes_with_async_run():
    from korvex.application.graph import RAGState
    from korvex.application.stages import PromptLoaderStage
    from korvex.domain.interfaces import BaseNode

    for cls in (RetrieverStage, RerankerStage, GeneratorStage, PromptLoaderStage, ParallelStage,
                AggregatorStage):
        assert issubclass(cls, BaseNode)
        assert asyncio.iscoroutinefunction(cls.run)
        assert cls.__abstractmethods__ == frozenset()
        assert cls.__orig_bases__ == (BaseNode[RAGState],)
        assert cls.__parameters__ == ()  # over RAGState, not generic themselves
    assert LLMRouter.__parameters__ == ()
