import asyncio
import gc
import inspect
import sys
import weakref

import pytest

import korvex._testing as kt
import korvex.shared.events as events
from korvex.shared.events import PipelineEventBus


class Ping:
    pass


class Pong:
    pass


class SubPing(Ping):
    pass


@pytest.fixture
def bus():
    return PipelineEventBus()


@pytest.fixture
def calls():
    return []


def recorder(calls, name):
    def handler(event):
        calls.append((name, event))

    return handler


def test_class_surface():
    assert PipelineEventBus.__doc__ == (
        "Pub/sub bus for pipeline events.\n\n"
        "SRP: routes events to registered handlers. Does NOT know about stages or agents."
    )
    assert PipelineEventBus.__module__ == "korvex.shared.events"
    assert PipelineEventBus.__bases__ == (object,)
    bus = PipelineEventBus()
    assert bus._handlers == {} and type(bus._handlers) is dict
    assert asyncio.iscoroutinefunction(bus.emit)
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(bus.emit)
    assert "Handler" in vars(events) and "Handler" not in __import__("korvex.shared").shared.__all__
    assert events.E.__module__ == "korvex.shared.events"


@pytest.mark.parametrize(
    "op, signature, bound",
    [
        pytest.param(
            PipelineEventBus,
            "()",
            None,
            marks=pytest.mark.skipif(sys.version_info < (3, 11), reason="inspect of 3.10"),
        ),
        (PipelineEventBus.subscribe, "(self, event_type, handler)", "(event_type, handler)"),
        (PipelineEventBus.unsubscribe, "(self, event_type, handler)", "(event_type, handler)"),
        (PipelineEventBus.emit, "(self, event)", "(event)"),
    ],
    ids=["class", "subscribe", "unsubscribe", "emit"],
)
def test_signatures(op, signature, bound):
    assert str(inspect.signature(op)) == signature
    if bound:
        method = getattr(PipelineEventBus(), op.__name__)
        assert str(inspect.signature(method)) == bound


def test_subscribe_keeps_order_and_duplicates(run, bus, calls):
    a, b = recorder(calls, "a"), recorder(calls, "b")
    bus.subscribe(Ping, a)
    bus.subscribe(Ping, b)
    bus.subscribe(Ping, a)
    bus.subscribe(Pong, b)
    assert bus._handlers == {Ping: [a, b, a], Pong: [b]}
    event = Ping()
    assert run(bus.emit(event)) is None
    assert calls == [("a", event), ("b", event), ("a", event)]


def test_emit_selects_the_exact_type_only(run, bus, calls):
    bus.subscribe(Ping, recorder(calls, "ping"))
    run(bus.emit(SubPing()))
    run(bus.emit(Pong()))
    run(bus.emit(None))
    assert calls == []
    assert list(bus._handlers) == [Ping]  # emitting creates no entry


def test_unsubscribe_removes_the_first_equal_entry(bus, calls):
    a, b = recorder(calls, "a"), recorder(calls, "b")
    for h in (a, b, a):
        bus.subscribe(Ping, h)
    bus.unsubscribe(Ping, a)
    assert bus._handlers[Ping] == [b, a]


def test_unsubscribe_bound_method_taken_again(bus):
    class Listener:
        def on(self, event):
            pass

    one, other = Listener(), Listener()
    bus.subscribe(Ping, one.on)
    bus.subscribe(Ping, other.on)
    bus.unsubscribe(Ping, one.on)
    assert bus._handlers[Ping] == [other.on]


@pytest.mark.parametrize("subscribed", [False, True], ids=["never-named", "other-handler"])
def test_unsubscribe_missing_handler_raises_value_error(bus, subscribed):
    other = lambda e: None
    if subscribed:
        bus.subscribe(Ping, other)
    with pytest.raises(ValueError, match=r"^list.remove\(x\): x not in list$"):
        bus.unsubscribe(Ping, lambda e: None)
    assert bus._handlers == {Ping: [other] if subscribed else []}


def test_async_handler_finishes_before_the_next_one(run, bus, calls):
    async def slow(event):
        calls.append("slow-start")
        await asyncio.sleep(0.01)
        calls.append("slow-end")
        return "dropped"

    bus.subscribe(Ping, slow)
    bus.subscribe(Ping, lambda e: calls.append("plain"))
    run(bus.emit(Ping()))
    assert calls == ["slow-start", "slow-end", "plain"]


def test_non_coroutine_awaitables_are_not_awaited(run, bus, calls):
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        bus.subscribe(Ping, lambda e: fut)
        bus.subscribe(Ping, lambda e: asyncio.ensure_future(asyncio.sleep(10)))
        bus.subscribe(Ping, lambda e: calls.append("after"))
        await asyncio.wait_for(bus.emit(Ping()), 1)
        assert not fut.done()
        for task in asyncio.all_tasks() - {asyncio.current_task()}:
            task.cancel()

    run(main())
    assert calls == ["after"]


@pytest.mark.parametrize("async_handler", [False, True], ids=["plain", "async"])
def test_failing_handler_stops_the_emit(run, bus, calls, async_handler):
    boom = RuntimeError("handler failed")

    def plain(event):
        raise boom

    async def coro(event):
        await asyncio.sleep(0)
        raise boom

    bus.subscribe(Ping, recorder(calls, "first"))
    bus.subscribe(Ping, coro if async_handler else plain)
    bus.subscribe(Ping, recorder(calls, "third"))
    with pytest.raises(RuntimeError) as info:
        run(bus.emit(Ping()))
    assert info.value is boom
    assert [name for name, _ in calls] == ["first"]
    assert len(bus._handlers[Ping]) == 3


def test_handler_added_during_emit_runs_in_the_same_emit(run, bus, calls):
    late = recorder(calls, "late")

    def adder(event):
        calls.append(("adder", event))
        if len(bus._handlers[Ping]) == 1:
            bus.subscribe(Ping, late)

    bus.subscribe(Ping, adder)
    event = Ping()
    run(bus.emit(event))
    assert calls == [("adder", event), ("late", event)]


def test_removing_a_passed_entry_skips_the_next_one(run, bus, calls):
    a, c = recorder(calls, "a"), recorder(calls, "c")

    def remover(event):
        calls.append(("b", event))
        bus.unsubscribe(Ping, a)

    for h in (a, remover, c):
        bus.subscribe(Ping, h)
    run(bus.emit(Ping()))
    assert [name for name, _ in calls] == ["a", "b"]
    assert bus._handlers[Ping] == [remover, c]


def test_subscriptions_made_while_a_handler_awaits_are_seen(run, bus, calls):
    async def waits(event):
        await asyncio.sleep(0.01)

    async def main():
        bus.subscribe(Ping, waits)
        emitting = asyncio.create_task(bus.emit(Ping()))
        await asyncio.sleep(0)
        bus.subscribe(Ping, recorder(calls, "joined"))
        await emitting

    run(main())
    assert [name for name, _ in calls] == ["joined"]


def test_bus_holds_its_handlers_and_cycles_are_collected(run):
    class Listener:
        def __init__(self, bus):
            self.bus = bus
            bus.subscribe(Ping, self.on)

        def on(self, event):
            pass

    bus = PipelineEventBus()
    listener = Listener(bus)
    ref = weakref.ref(listener)
    del listener
    assert ref() is not None  # held through the bound method
    run(bus.emit(Ping()))
    del bus
    gc.collect()
    assert ref() is None


def test_stage_aliases_share_subscriptions(run, bus, calls):
    if not hasattr(events, "NodeStarted"):
        pytest.skip("event records not built in this tree")
    assert events.StageStarted is events.NodeStarted
    assert events.StageCompleted is events.NodeCompleted
    bus.subscribe(events.StageStarted, recorder(calls, "stage"))
    bus.subscribe(events.NodeStarted, recorder(calls, "node"))
    started = events.NodeStarted(node_name="retrieve", run_id="r")
    run(bus.emit(started))
    run(bus.emit(events.NodeCompleted(node_name="retrieve", run_id="r", duration_ms=1.5)))

    class Derived(events.NodeStarted):
        pass

    run(bus.emit(Derived(node_name="x", run_id="r")))
    assert calls == [("stage", started), ("node", started)]


def test_cpp_publishers_reach_the_same_handlers(run, bus, calls):
    class Tracing(PipelineEventBus):
        async def emit(self, event):
            calls.append(("traced", event))
            await super().emit(event)

    traced = Tracing()
    for b in (bus, traced):
        b.subscribe(Ping, recorder(calls, "h"))
    event = Ping()
    run(kt.emit_event(bus, event))
    run(kt.emit_event(traced, event))
    assert calls == [("h", event), ("traced", event), ("h", event)]


def test_direct_changes_to_the_table_are_seen_by_every_publisher(run, bus, calls):
    bus.subscribe(Ping, recorder(calls, "h1"))
    event = Ping()
    run(bus.emit(event))
    run(kt.emit_event(bus, event))
    bus._handlers[Ping] = [recorder(calls, "h2")]
    run(kt.emit_event(bus, event))
    run(bus.emit(event))
    bus._handlers = {Ping: [recorder(calls, "h3")]}
    run(kt.emit_event(bus, event))
    del bus._handlers[Ping]
    run(kt.emit_event(bus, event))
    run(bus.emit(event))
    assert Ping not in bus._handlers
    bus.subscribe(Ping, recorder(calls, "h4"))
    run(kt.emit_event(bus, event))
    assert [name for name, _ in calls] == ["h1", "h1", "h2", "h2", "h3", "h4"]


class CallableHandler:
    def __init__(self, calls):
        self.calls = calls

    def __call__(self, event):
        self.calls.append("object")

    def method(self, event):
        self.calls.append("method")


def test_every_kind_of_handler_is_called_in_order(run, bus, calls):
    obj = CallableHandler(calls)
    log = []

    def plain(event):
        calls.append("plain")

    def gives_a_value(event):
        calls.append("value")
        return 42  # dropped; the walk goes on

    async def coroutine(event):
        await asyncio.sleep(0)
        calls.append("coroutine")

    for h in (plain, obj, gives_a_value, obj.method, coroutine, log.append, plain):
        bus.subscribe(Ping, h)
    event = Ping()
    run(bus.emit(event))
    assert calls == ["plain", "object", "value", "method", "coroutine", "plain"]
    assert log == [event]


def test_a_handler_that_drops_its_own_subscription_runs_to_its_end(run, bus, calls):
    # the list holds the only reference to the handler, which takes itself out of the list
    def make():
        def handler(event):
            bus._handlers[Ping].remove(handler)
            gc.collect()
            calls.append(handler.__name__)

        return handler

    bus.subscribe(Ping, make())
    bus.subscribe(Ping, recorder(calls, "after"))
    run(bus.emit(Ping()))
    assert [c if isinstance(c, str) else c[0] for c in calls] == ["handler"]
    assert len(bus._handlers[Ping]) == 1
