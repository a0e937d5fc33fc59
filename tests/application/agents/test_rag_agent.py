"""RAGAgent: the run state it builds, the response it returns, threads, and its stream."""
import asyncio

import pytest

from korvex.application.agents import RAGAgent, RAGAgentBuilder
from korvex.application.graph import END, START, GraphBuilder, node
from korvex.domain.entities import AgentConfig, MetadataFilter, OutputConfig, Query
from korvex.domain.entities import RetrievalConfig
from korvex.shared.errors import ConfigError
from korvex.shared.result import Ok


class Checkpointer:
    """Keeps thread states and a log of every call."""

    def __init__(self, stored=None):
        self.stored = dict(stored or {})
        self.log = []

    async def aput(self, thread_id, state):
        self.log.append(("aput", thread_id, state.query_context.query.text))
        self.stored[thread_id] = state

    async def aget(self, thread_id):
        self.log.append(("aget", thread_id))
        return self.stored.get(thread_id)

    async def adelete(self, thread_id):
        self.stored.pop(thread_id, None)


@node
async def answer(state):
    state.answer = "answer to " + state.query_context.query.text
    state.chunks.append(state.query_context.query.text)
    return state


@node
async def boom(state):
    raise ValueError("boom")


def compiled(*nodes, checkpointer=None, max_steps=50):
    builder = GraphBuilder()
    previous = START
    for i, n in enumerate(nodes):
        builder.add_node(f"n{i}", n)
        builder.add_edge(previous, f"n{i}")
        previous = f"n{i}"
    if nodes:
        builder.add_edge(previous, END)
    return builder.compile(checkpointer=checkpointer, max_steps=max_steps)


CONFIG = AgentConfig(name="a", prompt_name="p")


def test_ok_run_becomes_a_response_over_the_final_state(run):
    seen = []

    @node
    async def capture(state):
        seen.append(state)
        return state

    agent = RAGAgent(graph=compiled(capture, answer), config=CONFIG)
    flt = MetadataFilter(must={"k": 1})
    query = Query(text="q", metadata_filter=flt, session_id="s")
    response = run(agent.ainvoke(query))
    (state,) = seen
    assert state.query_context.query is query and state.query_context.session_id == "s"
    assert state.query_context.history == [] and state.metadata_filter is flt
    assert state.agent_config is CONFIG
    assert response.output == "answer to q" and response.structured is None
    assert response.chunks is state.chunks and response.warnings is state.warnings
    assert response.metadata == {}


@pytest.mark.parametrize("history", [None, []], ids=["none", "empty"])
def test_missing_history_becomes_a_new_list(run, history):
    seen = []

    @node
    async def capture(state):
        seen.append(state.query_context.history)
        return state

    agent = RAGAgent(graph=compiled(capture), config=CONFIG)
    run(agent.ainvoke(Query(text="q"), history=history))
    assert seen == [[]] and seen[0] is not history


def test_history_is_handed_on_as_given(run):
    seen = []

    @node
    async def capture(state):
        seen.append(state.query_context.history)
        return state

    history = [{"role": "user", "content": "hi"}]
    run(RAGAgent(graph=compiled(capture), config=CONFIG).ainvoke(Query(text="q"), history=history))
    assert seen[0] is history


def test_graph_without_nodes_gives_an_empty_response(run):
    response = run(RAGAgent(graph=compiled(), config=CONFIG).ainvoke(Query(text="q")))
    assert (response.output, response.structured, response.chunks, response.warnings,
            response.metadata) == (None, None, [], [], {})


@pytest.mark.parametrize(
    "nodes, max_steps, error",
    [((answer, boom), 50, "boom"),
     ((answer, answer), 1,
      "Graph exceeded max_steps=1. Increase max_steps or fix a runaway cycle.")],
    ids=["node-raises", "step-limit"],
)
def test_failed_run_is_reported_under_error(run, nodes, max_steps, error):
    agent = RAGAgent(graph=compiled(*nodes, max_steps=max_steps), config=CONFIG)
    response = run(agent.ainvoke(Query(text="q")))
    assert response.metadata == {"error": error}
    assert (response.output, response.structured, response.chunks, response.warnings) == (
        None, None, [], [])


def test_thread_and_history_are_keyword_only(run):
    agent = RAGAgent(graph=compiled(), config=CONFIG)
    with pytest.raises(TypeError):
        agent.ainvoke(Query(text="q"), "t")
    response = run(agent.ainvoke(query=Query(text="q"), thread_id=None, history=None))
    assert response.metadata == {}


def test_each_question_on_a_thread_is_answered_and_saved(run):
    checkpointer = Checkpointer()
    agent = RAGAgent(graph=compiled(answer, checkpointer=checkpointer), config=CONFIG)

    async def conversation():
        first = await agent.ainvoke(Query(text="first"), thread_id="t")
        second = await agent.ainvoke(Query(text="second"), thread_id="t")
        return first, second

    first, second = run(conversation())
    assert first.output == "answer to first" and first.chunks == ["first"]
    assert second.output == "answer to second" and second.chunks == ["second"]
    assert [e for e in checkpointer.log if e[0] == "aput"] == [
        ("aput", "t", "first"), ("aput", "t", "second")]
    assert checkpointer.stored["t"].answer == "answer to second"


def test_no_thread_no_checkpoint_and_no_save_after_a_failed_run(run):
    checkpointer = Checkpointer()
    run(RAGAgent(graph=compiled(answer, checkpointer=checkpointer), config=CONFIG)
        .ainvoke(Query(text="q")))
    run(RAGAgent(graph=compiled(boom, checkpointer=checkpointer), config=CONFIG)
        .ainvoke(Query(text="q"), thread_id="t"))
    assert checkpointer.log == []


def test_astream_yields_a_copy_after_each_node_and_saves_the_thread(run):
    checkpointer = Checkpointer()

    @node
    async def first(state):
        state.answer = "one"
        return state

    agent = RAGAgent(graph=compiled(first, answer, checkpointer=checkpointer), config=CONFIG)

    async def consume():
        return [s async for s in agent.astream(Query(text="q"), thread_id="t")]

    states = run(consume())
    assert [s.answer for s in states] == ["one", "answer to q"]
    assert states[0].chunks == [] and states[1].chunks == ["q"]
    assert [e[0] for e in checkpointer.log] == ["aput"]
    assert checkpointer.stored["t"].answer == "answer to q"


def test_astream_passes_errors_and_saves_nothing(run):
    checkpointer = Checkpointer()
    agent = RAGAgent(graph=compiled(answer, boom, checkpointer=checkpointer), config=CONFIG)

    async def consume():
        seen = []
        with pytest.raises(ValueError, match="^boom$"):
            async for s in agent.astream(Query(text="q"), thread_id="t"):
                seen.append(s.answer)
        return seen

    assert run(consume()) == ["answer to q"]
    assert checkpointer.log == []


class ForeignGraph:
    """A graph object of the caller's own: it is handed the thread id and keeps threads itself."""

    def __init__(self):
        self.calls = []

    async def ainvoke(self, state, thread_id=None):
        self.calls.append(("ainvoke", thread_id))
        return Ok(state)

    async def astream(self, state, thread_id=None):
        self.calls.append(("astream", thread_id))
        yield state


def test_a_graph_of_another_kind_gets_the_thread_id_by_name(run):
    graph = ForeignGraph()
    agent = RAGAgent(graph=graph, config=CONFIG)

    async def calls():
        await agent.ainvoke(Query(text="q"), thread_id="t")
        await agent.ainvoke(Query(text="q"))
        return [s async for s in agent.astream(Query(text="q"), thread_id="u")]

    (state,) = run(calls())
    assert state.query_context.query.text == "q"
    assert graph.calls == [("ainvoke", "t"), ("ainvoke", None), ("astream", "u")]


def test_concurrent_calls_share_graph_and_config(run):
    agent = RAGAgent(graph=compiled(answer), config=CONFIG)

    async def both():
        return await asyncio.gather(*(agent.ainvoke(Query(text=t)) for t in "ab"))

    assert [r.output for r in run(both())] == ["answer to a", "answer to b"]
    assert agent._config is CONFIG


# RAGAgentBuilder ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "steps, message",
    [([], "RAGAgentBuilder requires a name."),
     (["prompt", "pipeline"], "RAGAgentBuilder requires a name."),
     (["name"], "RAGAgentBuilder requires a prompt name."),
     (["name", "prompt"], "RAGAgentBuilder requires a compiled pipeline/graph.")],
)
def test_build_reports_the_first_missing_value(steps, message):
    builder = RAGAgentBuilder()
    values = {"name": "n", "prompt": "p", "pipeline": compiled()}
    for step in steps:
        assert getattr(builder, step)(values[step]) is builder
    with pytest.raises(ConfigError) as info:
        builder.build()
    assert type(info.value) is ConfigError and str(info.value) == message


def test_build_with_the_required_values_uses_record_defaults():
    graph = compiled()
    agent = RAGAgentBuilder().name("").prompt("p").pipeline(graph).build()
    config = agent._config
    assert agent._graph is graph
    assert (config.name, config.prompt_name, config.memory, config.stream,
            config.accept_agent_input) == ("", "p", None, False, False)
    assert config.retrieval == RetrievalConfig(top_k=20, top_n=5, score_threshold=0.45,
                                               min_results=1)
    assert config.output == OutputConfig()


def test_setters_chain_and_builds_share_the_settings():
    retrieval, output, graph = RetrievalConfig(top_k=3), OutputConfig(), compiled()
    builder = (RAGAgentBuilder().name("n").prompt("p").pipeline(graph).retrieval(retrieval)
               .output(output).memory(None).stream().checkpointer(object()).event_bus(object()))
    first, second = builder.build(), builder.build()
    assert first is not second and first._config is not second._config
    for agent in (first, second):
        assert agent._graph is graph and agent._config.stream is True
        assert agent._config.retrieval is retrieval and agent._config.output is output
    assert builder.stream(False).build()._config.stream is False


def test_two_builders_own_their_default_settings():
    a, b = RAGAgentBuilder(), RAGAgentBuilder()
    assert a._retrieval is not b._retrieval and a._output is not b._output
    assert (a._name, a._prompt, a._pipeline, a._memory, a._stream, a._checkpointer,
            a._event_bus) == (None, None, None, None, False, None, None)


def test_agents_and_builders_in_reference_cycles_are_collected():
    import gc
    import weakref

    class Marker:
        pass

    marker = Marker()
    gone = weakref.ref(marker)
    config = AgentConfig(name="a", prompt_name="p", memory=marker)
    agent = RAGAgent(graph=compiled(), config=config)
    builder = RAGAgentBuilder().name(agent).memory(config)
    marker.cycle = (agent, builder)
    del marker, config, agent, builder
    gc.collect()
    assert gone() is None
