import asyncio
import collections.abc
import functools
import gc
import inspect
import sys
import traceback
import types

import pytest

import korvex._testing as kt
from child import in_child


@pytest.fixture(autouse=True)
def no_leftovers():
    yield
    gc.collect()
    assert kt.live_frames() == 0
    assert kt.live_probes() == 0


async def add_one(x):
    await asyncio.sleep(0)
    return x + 1


def later_future(value):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    loop.call_soon(fut.set_result, value)
    return fut


async def gather_two():
    return await asyncio.gather(add_one(1), add_one(2))


@types.coroutine
def legacy():
    yield
    return "legacy"


AWAITABLES = [
    ("async-def", lambda: add_one(1), 2),
    ("future", lambda: later_future("f"), "f"),
    ("sleep", lambda: asyncio.sleep(0.01, "slept"), "slept"),
    ("gather", lambda: asyncio.gather(add_one(1), add_one(2)), [2, 3]),
    ("nested-gather", gather_two, [2, 3]),
    ("executor", lambda: asyncio.get_running_loop().run_in_executor(None, sum, [1, 2]), 3),
    ("task", lambda: asyncio.ensure_future(add_one(5)), 6),
    ("cpp-coroutine", lambda: kt.value("cpp"), "cpp"),
    ("cpp-started", lambda: asyncio.ensure_future(kt.value("t")), "t"),
    ("cpp-awaiting-python", lambda: kt.await_it(add_one(9)), 10),
    ("types-coroutine", legacy, "legacy"),
]


@pytest.mark.parametrize("make, expected", [a[1:] for a in AWAITABLES], ids=[a[0] for a in AWAITABLES])
def test_cpp_awaits_every_kind_of_awaitable(run, make, expected):
    async def main():
        return await kt.await_it(make())

    assert run(main()) == expected


def test_coroutine_object_is_accepted_by_asyncio(run):
    async def main():
        coro = kt.value(1)
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        task = asyncio.create_task(coro)
        gathered = await asyncio.gather(kt.value(2), kt.await_it(add_one(2)))
        waited = await asyncio.wait_for(kt.value(4), 1)
        shielded = await asyncio.shield(kt.value(5))
        return await task, gathered, waited, shielded

    assert run(main()) == (1, [2, 3], 4, 5)
    assert run(kt.value(7)) == 7
    assert run(kt.nothing()) is None
    assert run(kt.collect(kt.squares(4))) == [0, 1, 4, 9]


def test_python_exception_keeps_its_identity(run):
    boom = KeyError("boom")

    async def fails():
        await asyncio.sleep(0)
        raise boom

    log = []

    async def main():
        try:
            await kt.rethrow_after(fails(), log)
        except KeyError as e:
            return e

    caught = run(main())
    assert caught is boom and log == [boom]
    frames = [f.f_code.co_name for f, _ in traceback.walk_tb(caught.__traceback__)]
    assert "fails" in frames


def test_exception_thrown_in_reaches_cpp_and_comes_back(run):
    log = []

    async def main():
        loop = asyncio.get_running_loop()
        coro = kt.rethrow_after(loop.create_future(), log)
        assert coro.send(None) is not None  # parked on the future
        exc = ValueError("in")
        with pytest.raises(ValueError) as info:
            coro.throw(exc)
        assert info.value is exc
        assert log == [exc]
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            coro.send(None)

    run(main())


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("runtime", RuntimeError, "bad state"),
        ("value", ValueError, "bad value"),
        ("index", IndexError, "bad index"),
        ("key", KeyError, "'bad key'"),
    ],
)
def test_cpp_exceptions_map_through_the_translators(run, kind, error, message):
    with pytest.raises(error) as info:
        run(kt.raise_error(kind, message.strip("'")))
    assert type(info.value) is error
    assert str(info.value) == message


def test_stop_iteration_leaving_cpp_becomes_runtime_error(run):
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        run(kt.raise_error("stop", "done"))
    assert type(info.value.__cause__) is StopIteration


def test_cancellation_passes_through_cpp(run):
    log = []

    async def main():
        task = asyncio.create_task(kt.rethrow_after(asyncio.sleep(10), log))
        await asyncio.sleep(0)
        assert kt.live_probes() == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = run(main())
    assert task.cancelled()
    assert [type(e) for e in log] == [asyncio.CancelledError]


def test_wait_for_timeout_cancels_the_cpp_task(run):
    log = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(kt.rethrow_after(asyncio.sleep(10), log), 0.01)

    run(main())
    assert [type(e) for e in log] == [asyncio.CancelledError]


def test_cancel_while_cpp_awaits_an_executor(run):
    log = []

    async def main():
        loop = asyncio.get_running_loop()
        task = asyncio.create_task(
            kt.rethrow_after(loop.run_in_executor(None, __import__("time").sleep, 0.05), log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert [type(e) for e in log] == [asyncio.CancelledError]


def test_coroutine_protocol_edges(run):
    coro = kt.value(1)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == 1
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)

    tup = kt.value((1, 2))
    with pytest.raises(StopIteration) as info:
        next(tup)
    assert info.value.value == (1, 2)

    unstarted = kt.value(1)
    exc = OSError("x")
    with pytest.raises(OSError) as info:
        unstarted.throw(exc)
    assert info.value is exc
    unstarted.close()

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        coro = kt.await_it(fut)
        assert coro.send(None) is fut
        assert coro.cr_await is not None
        assert kt.live_probes() == 1
        coro.close()  # destroys the C++ frame: the probe's destructor runs
        assert kt.live_probes() == 0
        assert coro.cr_await is None
        coro.close()

        inner = kt.await_it(asyncio.sleep(10))  # run in place inside outer's C++ chain
        outer = kt.await_it(inner)
        outer.send(None)
        assert kt.live_probes() == 2
        outer.close()
        assert kt.live_probes() == 0
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            inner.send(None)

    run(main())


async def _suspended_elsewhere(make):
    """Awaits `make()` while another task is already awaiting it."""
    coro = make()
    other = asyncio.ensure_future(coro)
    await asyncio.sleep(0)  # `other` is now suspended inside the coroutine
    try:
        await coro
    finally:
        await other


async def _run_in_place_elsewhere(make):
    """Awaits `make()` while a C++ chain runs its frame in place."""
    inner = make()
    outer = asyncio.ensure_future(kt.await_it(inner))
    await asyncio.sleep(0)
    try:
        await inner
    finally:
        await outer


@pytest.mark.parametrize("scenario", [_suspended_elsewhere, _run_in_place_elsewhere])
@pytest.mark.parametrize("make", [lambda: add_one(1), lambda: kt.await_it(asyncio.sleep(0.01))],
                         ids=["async-def", "cpp-coroutine"])
def test_awaiting_a_coroutine_that_has_a_waiter_already(run, scenario, make):
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        run(scenario(make))


def _recursion(kind):
    """Starts a chain in which a function returns an unstarted library coroutine that calls the
    function again; the name of the error that ended it and the number of calls made."""
    calls = []
    if kind in ("bus-handler", "async-bus-handler"):
        from korvex.shared.events import PipelineEventBus

        class Ping:
            pass

        bus = PipelineEventBus()
        if kind == "bus-handler":
            def handler(event):
                calls.append(1)
                return bus.emit(event)
        else:  # the same written with async def, for comparison
            async def handler(event):
                calls.append(1)
                await bus.emit(event)
        bus.subscribe(Ping, handler)
        start = lambda: bus.emit(Ping())  # noqa: E731
    elif kind == "graph-node":
        from korvex.application.graph import GraphBuilder, node

        def again(state):
            calls.append(1)
            return graph.ainvoke(state)

        builder = GraphBuilder()
        builder.add_node("a", node(again))
        builder.set_entry_point("a")
        builder.set_finish_point("a")
        graph = builder.compile()
        start = lambda: graph.ainvoke({})  # noqa: E731
    else:
        def again():
            calls.append(1)
            return kt.await_it(again())
        start = again

    try:
        result = asyncio.run(start())
    except BaseException as e:  # noqa: BLE001
        return type(e).__name__, len(calls)
    while type(result).__name__ == "Ok":  # a graph's runs nest their results
        result = result.value
    return type(getattr(result, "error", result)).__name__, len(calls)


@pytest.mark.parametrize("kind", ["bus-handler", "graph-node", "await-it", "async-bus-handler"])
def test_plain_function_returning_its_callers_coroutine_stops_at_the_recursion_limit(kind):
    outcome = in_child(lambda: _recursion(kind), timeout=30)
    assert outcome[0] == "returned"
    name, calls = outcome[1]
    assert name == "RecursionError"
    assert 100 < calls <= sys.getrecursionlimit() + 50


def test_names_and_never_awaited_warning():
    coro = kt.async_value(1)
    assert coro.__name__ == "async_value" and coro.__qualname__ == "async_value"
    assert "coroutine object async_value" in repr(coro)
    method_coro = kt.Thing().run(1)
    assert method_coro.__qualname__ == "Thing.run"
    method_coro.close()
    with pytest.warns(RuntimeWarning, match="^coroutine 'async_value' was never awaited$"):
        del coro
        gc.collect()


def test_reused_coroutine_objects_start_clean(run):
    """Freed coroutine objects are reused: a new one must not inherit the finalized mark, the
    name, or the weak references of the one that held its memory before."""
    import weakref

    for _ in range(3):
        assert run(kt.async_value(1)) == 1  # finished ones go back for reuse
        coro = kt.Thing().run(2)
        assert coro.__qualname__ == "Thing.run"
        ref = weakref.ref(coro)
        coro.close()
        del coro
        assert ref() is None
        fresh = kt.async_value(3)
        assert fresh.__qualname__ == "async_value"
        with pytest.warns(RuntimeWarning, match="^coroutine 'async_value' was never awaited$"):
            del fresh
            gc.collect()


def test_task_parameter_accepts_any_awaitable(run):
    assert run(kt.plus_one(add_one(1))) == 3
    assert run(kt.plus_one(kt.value(5))) == 6
    with pytest.raises(TypeError, match="^awaited value of type 'str' cannot be converted to the declared result type$"):
        run(kt.plus_one(kt.value("x")))
    with pytest.raises(TypeError, match="^object NoneType can't be used in 'await' expression$"):
        run(kt.plus_one(None))


def test_python_override_is_awaited_through_the_trampoline(run):
    class Double(kt.Node):
        async def run(self, x):
            await asyncio.sleep(0)
            return x * 2

    class NotAsync(kt.Node):
        def run(self, x):
            return [x]

    boom = LookupError("node failed")

    class Failing(kt.Node):
        async def run(self, x):
            raise boom

    assert run(kt.call_run(Double(), 21)) == 42
    with pytest.raises(TypeError, match="^object list can't be used in 'await' expression$"):
        run(kt.call_run(NotAsync(), 1))
    with pytest.raises(LookupError) as info:
        run(kt.call_run(Failing(), 1))
    assert info.value is boom


def test_bounded_stack_for_long_synchronous_loops(run):
    async def instant():
        return None

    n = 1_000_000
    assert run(kt.sync_loop(n)) == n  # C++ -> C++ awaits
    assert run(kt.await_each([functools.partial(kt.value, 1)], n)) == n  # library coroutines
    assert run(kt.await_each([instant], 200_000)) == 200_000  # Python coroutines
    assert run(kt.recurse(100_000)) == 100_000


def test_many_cpp_tasks_run_concurrently(run):
    async def main():
        start = asyncio.get_running_loop().time()
        results = await asyncio.gather(*(kt.await_it(asyncio.sleep(0.05, i)) for i in range(20)))
        return results, asyncio.get_running_loop().time() - start

    results, elapsed = run(main())
    assert results == list(range(20)) and elapsed < 0.5


# ---- async generators -------------------------------------------------------------------


async def py_agen(n, fail=None):
    for i in range(n):
        await asyncio.sleep(0)
        yield i
    if fail is not None:
        raise fail


def test_async_generator_protocol(run):
    async def main():
        gen = kt.count(3, lambda: asyncio.sleep(0))
        assert aiter(gen) is gen
        assert await anext(gen) == 0
        assert await asyncio.wait_for(anext(gen), 1) == 1
        rest = [x async for x in gen]
        with pytest.raises(StopAsyncIteration):
            await anext(gen)
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return rest

    assert run(main()) == [2]


def test_relay_reads_python_generator_and_propagates_errors(run):
    boom = ArithmeticError("late")

    async def main():
        items = [x async for x in kt.relay(py_agen(3))]
        got = []
        with pytest.raises(ArithmeticError) as info:
            async for x in kt.relay(py_agen(2, boom)):
                got.append(x)
        return items, got, info.value

    items, got, err = run(main())
    assert items == [0, 1, 2] and got == [0, 1] and err is boom


def test_anext_maps_end_of_stream_and_rejects_non_iterators(run):
    assert run(kt.collect(py_agen(3))) == [0, 1, 2]
    assert run(kt.collect(kt.count(2))) == [0, 1]
    with pytest.raises(TypeError, match="^'int' object is not an async iterator$"):
        run(kt.collect(5))


def test_aclose_mid_stream_runs_destructors(run):
    async def main():
        gen = kt.count(10, lambda: asyncio.sleep(0))
        assert await anext(gen) == 0
        assert kt.live_probes() == 1
        await gen.aclose()
        assert kt.live_probes() == 0
        with pytest.raises(StopAsyncIteration):
            await anext(gen)
        await gen.aclose()

        gen = kt.count(10)
        async for x in gen:
            if x == 2:
                break
        assert kt.live_probes() == 1
        del gen
        assert kt.live_probes() == 0

    run(main())


def test_concurrent_anext_is_refused(run):
    async def main():
        gen = kt.count(2, lambda: asyncio.sleep(0.01))
        first = asyncio.ensure_future(anext(gen))
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match=r"^anext\(\): asynchronous generator is already running$"):
            await anext(gen)
        with pytest.raises(RuntimeError, match=r"^aclose\(\): asynchronous generator is already running$"):
            await gen.aclose()
        assert await first == 0
        await gen.aclose()

    run(main())


def test_athrow_and_throw_reach_the_yield_point(run):
    async def main():
        gen = kt.resilient(3)
        assert await anext(gen) == 0
        assert await gen.athrow(ValueError("x")) == "ValueError('x')"
        assert await anext(gen) == 1
        step = gen.__anext__()
        with pytest.raises(StopIteration) as info:
            step.throw(KeyError("k"))
        assert info.value.value == "KeyError('k')"
        await gen.aclose()

        fresh = kt.resilient(3)
        with pytest.raises(ValueError):
            await fresh.athrow(ValueError("unstarted"))
        with pytest.raises(StopAsyncIteration):
            await anext(fresh)
        assert await fresh.athrow(ValueError("closed")) is None

    run(main())


def test_cancelling_a_consumer_closes_the_generator(run):
    async def consume(gen):
        async for _ in gen:
            pass

    async def main():
        gen = kt.count(10, lambda: asyncio.sleep(10))
        task = asyncio.create_task(consume(gen))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(StopAsyncIteration):
            await anext(gen)

    run(main())


# ---- coroutine recognition --------------------------------------------------------------


async def async_fn():
    pass


def sync_fn():
    pass


class Owner:
    async def amethod(self):
        pass

    def method(self):
        pass


def marked():
    pass


if hasattr(inspect, "markcoroutinefunction"):
    inspect.markcoroutinefunction(marked)

CALLABLES = [
    ("async-def", async_fn, True),
    ("partial-async", functools.partial(async_fn), True),
    ("partial-of-partial", functools.partial(functools.partial(async_fn)), True),
    ("bound-async", Owner().amethod, True),
    ("sync-def", sync_fn, False),
    ("bound-sync", Owner().method, False),
    ("lambda", lambda: None, False),
    ("builtin", len, False),
    ("class", Owner, False),
    ("async-callable", kt.async_value, True),
    ("async-method", kt.Thing().run, True),
    ("async-method-unbound", kt.Thing.run, True),
    ("partial-async-method", functools.partial(kt.Thing().run), True),
    ("plain-nanobind", kt.value, False),
    ("marked", marked, hasattr(inspect, "markcoroutinefunction")),
]


@pytest.mark.parametrize("fn, expected", [c[1:] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_is_coroutine_function(fn, expected):
    assert kt.is_coroutine_function(fn) is expected


def test_interpreter_checks_agree_on_library_async_callables():
    for fn in (kt.async_value, kt.Thing().run, kt.Thing.run):
        assert asyncio.iscoroutinefunction(fn)
        if sys.version_info >= (3, 12):
            assert inspect.iscoroutinefunction(fn)
    assert kt.Thing().run.__func__ is kt.Thing.run
    assert kt.Thing.run.__name__ == "run" and kt.Thing.run.__qualname__ == "Thing.run"
    assert kt.Thing.run.__module__ == "korvex._testing"


def test_is_coroutine(run):
    async def main():
        coro, native = kt.value(1), async_fn()
        fut = asyncio.get_running_loop().create_future()
        checks = [kt.is_coroutine(x) for x in (coro, native, fut, None, legacy(), 1)]
        await coro, await native
        return checks

    assert run(main()) == [True, True, False, False, False, False]


# ---- leaks ------------------------------------------------------------------------------


def test_mixed_runs_leak_nothing(run):
    class Double(kt.Node):
        async def run(self, x):
            return x * 2

    async def round_trip():
        arg = object()
        before = sys.getrefcount(arg)
        await kt.await_it(add_one(1))
        assert await kt.await_it(kt.value(arg)) is arg
        try:
            await kt.rethrow_after(py_fail(), [])
        except KeyError:
            pass
        try:
            await kt.raise_error("value", "v")
        except ValueError:
            pass
        task = asyncio.create_task(kt.rethrow_after(asyncio.sleep(10), []))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        try:
            await asyncio.wait_for(kt.await_it(asyncio.sleep(10)), 0.0001)
        except asyncio.TimeoutError:
            pass
        fut = asyncio.get_running_loop().create_future()
        coro = kt.await_it(fut)
        coro.send(None)
        coro.close()
        gen = kt.count(5, lambda: asyncio.sleep(0))
        await anext(gen)
        await gen.aclose()
        assert [x async for x in kt.relay(py_agen(2))] == [0, 1]
        await kt.call_run(Double(), 2)
        assert sys.getrefcount(arg) == before

    async def py_fail():
        raise KeyError("k")

    async def rounds(n):
        for _ in range(n):
            await round_trip()

    run(rounds(200))
    gc.collect()
    base = sys.getallocatedblocks()
    run(rounds(1000))
    gc.collect()
    grown = sys.getallocatedblocks() - base
    assert kt.live_frames() == 0 and kt.live_probes() == 0
    assert grown < 500, grown
