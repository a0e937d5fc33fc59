import asyncio

import pytest
from fakes import FakeAgent, make_state

from korvex.application.stages import ParallelStage
from korvex.domain.entities import AgentResponse


def test_no_agents_gives_an_empty_list(run):
    state = make_state()
    old = [AgentResponse(output="stale")]
    state.parallel_results = old
    assert run(ParallelStage(agents=[]).run(state)) is state
    assert state.parallel_results == [] and old == [AgentResponse(output="stale")]


def test_entries_follow_agent_order_not_finish_order(run):
    log = []
    agents = [
        FakeAgent("first", delay=0.02, log=log),
        FakeAgent("second", delay=0.03, log=log),
        FakeAgent("third", delay=0.0, log=log),
    ]
    state = make_state()
    run(ParallelStage(agents).run(state))
    assert [r.output for r in state.parallel_results] == ["first", "second", "third"]
    # All three started before any finished: the calls ran concurrently, started in list order.
    assert log[:3] == [("start", "first"), ("start", "second"), ("start", "third")]
    assert [e for e in log if e[0] == "end"] == [("end", "third"), ("end", "first"), ("end", "second")]


def test_an_exception_becomes_that_agents_entry(run):
    error = ValueError("agent broke")
    agents = [FakeAgent("a"), FakeAgent(error=error, delay=0.001), FakeAgent("c")]
    state = make_state()
    state.parallel_results = [AgentResponse(output="earlier")]
    run(ParallelStage(agents).run(state))
    a, b, c = state.parallel_results
    assert b is error and b.__traceback__ is not None
    assert (a.output, c.output) == ("a", "c")
    assert state.warnings == []


def test_every_agent_gets_the_same_query_and_nothing_else(run):
    agents = [FakeAgent("a"), FakeAgent("b")]
    state = make_state("q")
    run(ParallelStage(agents).run(state))
    for agent in agents:
        [(args, kwargs)] = agent.calls
        assert kwargs == {} and len(args) == 1
        assert args[0] is state.query_context.query


def test_the_list_is_read_at_every_run(run):
    agents = [FakeAgent("a")]
    stage = ParallelStage(agents)
    assert stage._agents is agents
    agents.append(FakeAgent("b"))
    state = make_state()
    run(stage.run(state))
    assert [r.output for r in state.parallel_results] == ["a", "b"]


def test_the_same_agent_twice_serves_two_concurrent_calls(run):
    log = []
    agent = FakeAgent("x", delay=0.01, log=log)
    state = make_state()
    run(ParallelStage([agent, agent]).run(state))
    assert log == [("start", "x"), ("start", "x"), ("end", "x"), ("end", "x")]
    assert len(state.parallel_results) == 2


def test_a_call_cancelled_on_its_own_becomes_a_cancellation_entry(run):
    class SelfCancelling:
        async def ainvoke(self, query):
            asyncio.current_task().cancel()
            await asyncio.sleep(0)

    state = make_state()
    run(ParallelStage([FakeAgent("a"), SelfCancelling()]).run(state))
    first, second = state.parallel_results
    assert first.output == "a"
    assert isinstance(second, asyncio.CancelledError)


def test_cancelling_the_run_cancels_every_call(run):
    cancelled = []

    class Slow:
        async def ainvoke(self, query):
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                cancelled.append(True)
                raise

    state = make_state()
    old = state.parallel_results

    async def main():
        task = asyncio.ensure_future(ParallelStage([Slow(), Slow()]).run(state))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert cancelled == [True, True]
    assert state.parallel_results is old


def test_an_error_outside_the_calls_propagates(run):
    state = make_state()
    with pytest.raises(TypeError):
        run(ParallelStage(None).run(state))


def test_run_agent_returns_the_response_or_the_exception(run):
    stage = ParallelStage([])
    state = make_state()
    assert run(stage._run_agent(FakeAgent("x"), state)).output == "x"
    error = KeyError("k")
    assert run(stage._run_agent(FakeAgent(error=error), state)) is error


class CppFailingAgent:
    """An agent whose ainvoke is a C++ coroutine that throws a C++ exception."""

    def __init__(self, kind, message):
        self.testing = pytest.importorskip("korvex._testing")
        self.kind, self.message = kind, message

    def ainvoke(self, query):
        return self.testing.raise_error(self.kind, self.message)


@pytest.mark.parametrize(
    "kind, error_type", [("runtime", RuntimeError), ("value", ValueError), ("index", IndexError)]
)
def test_a_cpp_exception_becomes_that_agents_entry(run, kind, error_type):
    state = make_state()
    run(ParallelStage([FakeAgent("a"), CppFailingAgent(kind, "the C++ agent broke")]).run(state))
    first, second = state.parallel_results
    assert first.output == "a"
    assert type(second) is error_type and str(second) == "the C++ agent broke"
