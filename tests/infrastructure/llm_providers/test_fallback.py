"""FallbackChain: answers through the first provider that succeeds, publishing each hop."""
import asyncio
import gc
import inspect
import sys

import pytest

import korvex.infrastructure.llm_providers as package
import korvex.infrastructure.llm_providers.fallback as module
from korvex.domain.interfaces import BaseLLMProvider
from korvex.infrastructure.llm_providers.fallback import FallbackChain
from korvex.shared.errors import GenerationError
from korvex.shared.events import LLMFallbackEvent, PipelineEventBus
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

EMPTY = "FallbackChain requires at least one provider."
ALL_FAILED = "All providers in FallbackChain failed."
MESSAGES = [{"role": "user", "content": "hi"}]


class Fake(BaseLLMProvider):
    """Answers with `result` (an Ok or an Err, returned as the very object) and streams `pieces`,
    then raises `stream_error` if one is given. Every step is written to the shared log."""

    def __init__(self, log, result=None, pieces=(), stream_error=None, raises=None):
        self.log, self.result, self.pieces = log, result, pieces
        self.stream_error, self.raises = stream_error, raises

    async def ainvoke(self, messages, **options):
        self.log.append(("ainvoke", type(self).__name__, messages, options))
        await asyncio.sleep(0)
        if self.raises is not None:
            raise self.raises
        return self.result

    async def astream(self, messages, **options):
        self.log.append(("astream", type(self).__name__, messages, options))
        for piece in self.pieces:
            await asyncio.sleep(0)
            yield piece
        if self.stream_error is not None:
            raise self.stream_error


class Primary(Fake):
    pass


class Backup(Fake):
    pass


class Third(Fake):
    pass


@pytest.fixture
def log():
    return []


@pytest.fixture
def bus(log):
    bus = PipelineEventBus()

    async def record(event):
        await asyncio.sleep(0)
        log.append(event)

    bus.subscribe(LLMFallbackEvent, record)
    return bus


def event(tried, following, reason):
    return LLMFallbackEvent(provider_tried=tried, provider_next=following, reason=reason,
                            run_id="fallback")


def calls(log):
    return [(entry[0], entry[1]) for entry in log if isinstance(entry, tuple)]


def collect(chain, log, **options):
    async def go():
        async for piece in chain.astream(MESSAGES, **options):
            log.append(piece)

    asyncio.run(go())


# surface ------------------------------------------------------------------------------------------


def test_surface():
    assert module.__all__ == ["FallbackChain"]
    assert package.FallbackChain is FallbackChain and package.__all__[-1] == "FallbackChain"
    assert issubclass(FallbackChain, BaseLLMProvider) and not inspect.isabstract(FallbackChain)
    assert FallbackChain.__doc__ == (
        "Chain of Responsibility over multiple LLM providers.\n\n"
        "SRP: tries providers in order and falls back on failure.\n"
        "Emits LLMFallbackEvent on the bus at each hop. IS a BaseLLMProvider.\n"
        "Pattern: Chain of Responsibility.")
    assert str(inspect.signature(FallbackChain.ainvoke)) == "(self, messages, **kwargs)"
    assert str(inspect.signature(FallbackChain.astream)) == "(self, messages, **kwargs)"
    assert asyncio.iscoroutinefunction(FallbackChain.ainvoke)
    if sys.version_info >= (3, 11):
        assert str(inspect.signature(FallbackChain)) == "(providers, event_bus=None)"


def test_the_chain_is_not_registered():
    registry = AdapterRegistry.llm()
    assert "fallback" not in registry.names() and not registry.has("fallback")


@pytest.mark.parametrize("providers", [[], (), None], ids=["list", "tuple", "none"])
def test_an_empty_provider_list_is_refused(providers):
    with pytest.raises(ValueError) as info:
        FallbackChain(providers)
    assert str(info.value) == EMPTY


def test_the_chain_keeps_the_very_list_and_bus(log, bus):
    providers = [Primary(log, Err(GenerationError("a")))]
    chain = FallbackChain(providers, event_bus=bus)
    assert chain._providers is providers and chain._event_bus is bus
    assert FallbackChain(providers)._event_bus is None
    providers.append(Backup(log, Ok("late")))  # the owner's later change is seen
    assert asyncio.run(chain.ainvoke(MESSAGES)) == Ok("late")


def test_a_cycle_through_the_chain_is_collected(log):
    freed = []

    class Keeper(Fake):
        def __del__(self):
            freed.append(True)

    keeper = Keeper(log, Ok("x"))
    keeper.chain = FallbackChain([keeper], event_bus=PipelineEventBus())
    del keeper
    gc.collect()
    assert freed == [True]


# ainvoke ------------------------------------------------------------------------------------------


def test_the_first_ok_wins_and_nothing_else_runs(log, bus):
    answer = Ok("first")
    chain = FallbackChain([Primary(log, answer), Backup(log, Ok("second"))], bus)
    assert asyncio.run(chain.ainvoke(MESSAGES)) is answer
    assert log == [("ainvoke", "Primary", MESSAGES, {})]


@pytest.mark.parametrize("with_bus", [True, False], ids=["bus", "no-bus"])
@pytest.mark.parametrize(
    "outcomes, expected_calls, expected_events",
    [
        (["Err"], ["Primary"], []),
        (["Err", "Ok"], ["Primary", "Backup"], [("Primary", "Backup", "Primary failed")]),
        (["Err", "Err", "Err"], ["Primary", "Backup", "Third"],
         [("Primary", "Backup", "Primary failed"), ("Backup", "Third", "Backup failed")]),
        (["Err", "Ok", "Err"], ["Primary", "Backup"], [("Primary", "Backup", "Primary failed")]),
    ],
    ids=["one-err", "err-ok", "three-errs", "err-ok-unused"],
)
def test_ainvoke_falls_back_in_order(log, bus, with_bus, outcomes, expected_calls,
                                     expected_events):
    classes = [Primary, Backup, Third]
    errors = [GenerationError(f"{cls.__name__} failed") for cls in classes]
    results = [Ok(f"{cls.__name__} ok") if kind == "Ok" else Err(error)
               for cls, kind, error in zip(classes, outcomes, errors)]
    chain = FallbackChain([cls(log, r) for cls, r in zip(classes, results)],
                          bus if with_bus else None)
    result = asyncio.run(chain.ainvoke(MESSAGES))

    last = len(expected_calls) - 1
    if outcomes[last] == "Ok":
        assert result is results[last]
    else:
        assert type(result) is Err and result.error is errors[last]
    # Each event is published before the next provider is called.
    expected = []
    hops = [event(*e) for e in expected_events] if with_bus else []
    for i, name in enumerate(expected_calls):
        expected.append(("ainvoke", name))
        if i < len(hops):
            expected.append(hops[i])
    assert [e if isinstance(e, LLMFallbackEvent) else (e[0], e[1]) for e in log] == expected


def test_two_providers_of_one_class_give_equal_names(log, bus):
    chain = FallbackChain([Primary(log, Err(GenerationError("x"))), Primary(log, Ok("y"))], bus)
    assert asyncio.run(chain.ainvoke(MESSAGES)) == Ok("y")
    assert [e for e in log if isinstance(e, LLMFallbackEvent)] == [event("Primary", "Primary", "x")]


def test_messages_and_options_reach_every_provider_unchanged(log):
    marker = object()
    chain = FallbackChain([Primary(log, Err(GenerationError("x"))), Backup(log, Ok("y"))])
    messages = [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]
    asyncio.run(chain.ainvoke(messages, temperature=0.2, marker=marker))
    assert [(name, m is messages, opts) for _, name, m, opts in log] == [
        ("Primary", True, {"temperature": 0.2, "marker": marker}),
        ("Backup", True, {"temperature": 0.2, "marker": marker})]
    assert messages == [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}]


def test_a_raising_provider_stops_the_chain(log, bus):
    boom = RuntimeError("boom")
    chain = FallbackChain([Primary(log, raises=boom), Backup(log, Ok("y"))], bus)
    with pytest.raises(RuntimeError) as info:
        asyncio.run(chain.ainvoke(MESSAGES))
    assert info.value is boom
    assert calls(log) == [("ainvoke", "Primary")]


def test_a_list_emptied_after_construction(log, bus):
    providers = [Primary(log, Ok("x"))]
    chain = FallbackChain(providers, bus)
    providers.clear()
    result = asyncio.run(chain.ainvoke(MESSAGES))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == "No providers in chain."
    with pytest.raises(GenerationError) as info:
        collect(chain, log)
    assert str(info.value) == ALL_FAILED
    assert log == []


def test_concurrent_calls_walk_the_list_on_their_own(log):
    chain = FallbackChain([Primary(log, Err(GenerationError("x"))), Backup(log, Ok("y"))])

    async def go():
        return await asyncio.gather(*(chain.ainvoke([{"role": "user", "content": str(i)}])
                                      for i in range(3)))

    assert asyncio.run(go()) == [Ok("y")] * 3
    assert sorted(calls(log)) == [("ainvoke", "Backup")] * 3 + [("ainvoke", "Primary")] * 3


def test_nested_chains_report_their_own_class_names(log, bus):
    class MyChain(FallbackChain):
        pass

    inner = FallbackChain([Primary(log, Err(GenerationError("inner down")))])
    sub = MyChain([Backup(log, Err(GenerationError("sub down")))])
    outer = FallbackChain([inner, sub, Third(log, Ok("z"))], bus)
    assert asyncio.run(outer.ainvoke(MESSAGES)) == Ok("z")
    assert [e for e in log if isinstance(e, LLMFallbackEvent)] == [
        event("FallbackChain", "MyChain", "inner down"), event("MyChain", "Third", "sub down")]


def test_a_subclass_override_is_what_a_chain_calls(log):
    class Loud(FallbackChain):
        async def ainvoke(self, messages, **options):
            result = await super().ainvoke(messages, **options)
            return Ok(result.value.upper())

    loud = Loud([Primary(log, Ok("quiet"))])
    assert asyncio.run(FallbackChain([loud]).ainvoke(MESSAGES)) == Ok("QUIET")


# astream ------------------------------------------------------------------------------------------


def test_astream_resumes_with_the_next_provider_after_a_failure(log, bus):
    chain = FallbackChain([Primary(log, pieces=["a", "b"], stream_error=RuntimeError("cut off")),
                           Backup(log, pieces=["c", "d", "e"])], bus)
    collect(chain, log, temperature=0)
    assert [e if not isinstance(e, tuple) else e[:2] for e in log] == [
        ("astream", "Primary"), "a", "b", event("Primary", "Backup", "cut off"),
        ("astream", "Backup"), "c", "d", "e"]
    assert [e[3] for e in log if isinstance(e, tuple)] == [{"temperature": 0}] * 2


def test_astream_without_a_bus_publishes_nothing(log):
    chain = FallbackChain([Primary(log, pieces=["a"], stream_error=GenerationError("x")),
                           Backup(log, pieces=["b"])])
    collect(chain, log)
    assert [e if not isinstance(e, tuple) else e[:2] for e in log] == [
        ("astream", "Primary"), "a", ("astream", "Backup"), "b"]


def test_an_empty_stream_ends_the_chain(log, bus):
    chain = FallbackChain([Primary(log), Backup(log, pieces=["b"])], bus)
    collect(chain, log)
    assert calls(log) == [("astream", "Primary")] and len(log) == 1


@pytest.mark.parametrize("with_bus", [True, False], ids=["bus", "no-bus"])
def test_astream_raises_once_every_provider_failed(log, bus, with_bus):
    class OpensBadly(Fake):
        def astream(self, messages, **options):  # fails while opening, before any stream
            raise KeyError("no stream")

    chain = FallbackChain([Primary(log, pieces=["a"], stream_error=GenerationError("first")),
                           OpensBadly(log), Third(log, stream_error=ValueError("third"))],
                          bus if with_bus else None)
    with pytest.raises(GenerationError) as info:
        collect(chain, log)
    assert str(info.value) == ALL_FAILED and info.value.__cause__ is None
    events = [e for e in log if isinstance(e, LLMFallbackEvent)]
    assert events == ([event("Primary", "OpensBadly", "first"),
                       event("OpensBadly", "Third", "'no stream'")] if with_bus else [])
    assert calls(log) == [("astream", "Primary"), ("astream", "Third")]


def test_astream_opens_nothing_until_read(log):
    chain = FallbackChain([Primary(log, pieces=["a"])])

    async def go():
        stream = chain.astream(MESSAGES)
        await asyncio.sleep(0)
        assert log == []
        assert await stream.__anext__() == "a"
        assert calls(log) == [("astream", "Primary")]
        await stream.aclose()

    asyncio.run(go())


def test_closing_or_cancelling_the_consumer_tries_no_further_provider(log, bus):
    class Hangs(Fake):
        async def astream(self, messages, **options):
            self.log.append(("astream", "Hangs", messages, options))
            yield "a"
            await asyncio.sleep(3600)
            yield "never"

    chain = FallbackChain([Hangs(log), Backup(log, pieces=["b"])], bus)

    async def cancel():
        async def consume():
            async for piece in chain.astream(MESSAGES):
                log.append(piece)

        task = asyncio.create_task(consume())
        while "a" not in log:
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel())
    assert [e if not isinstance(e, tuple) else e[:2] for e in log] == [("astream", "Hangs"), "a"]

    log.clear()

    async def close():
        stream = chain.astream(MESSAGES)
        assert await stream.__anext__() == "a"
        await stream.aclose()
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    asyncio.run(close())
    assert calls(log) == [("astream", "Hangs")]


# the bus ------------------------------------------------------------------------------------------


def test_a_failing_handler_stops_both_operations(log):
    bus = PipelineEventBus()
    refused = LookupError("handler refused")

    def handler(event):
        log.append(event)
        raise refused

    bus.subscribe(LLMFallbackEvent, handler)
    chain = FallbackChain([Primary(log, Err(GenerationError("x")), stream_error=RuntimeError("y")),
                           Backup(log, Ok("z"), pieces=["z"])], bus)
    with pytest.raises(LookupError) as info:
        asyncio.run(chain.ainvoke(MESSAGES))
    assert info.value is refused
    with pytest.raises(LookupError) as info:
        collect(chain, log)
    assert info.value is refused
    assert [e if not isinstance(e, tuple) else e[:2] for e in log] == [
        ("ainvoke", "Primary"), event("Primary", "Backup", "x"),
        ("astream", "Primary"), event("Primary", "Backup", "y")]
