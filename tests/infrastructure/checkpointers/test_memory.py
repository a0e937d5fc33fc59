"""InMemoryCheckpointer: states by exact thread id, stored and returned as the very objects."""

import asyncio

from korvex.domain.interfaces.graph import BaseCheckpointer
from korvex.infrastructure.checkpointers import memory
from korvex.infrastructure.checkpointers.memory import InMemoryCheckpointer


class State:
    def __init__(self):
        self.answer = None


def test_put_get_replace_delete(run):
    async def scenario():
        cp = InMemoryCheckpointer()
        assert await cp.aget("t") is None
        assert await cp.adelete("t") is None
        first, second = State(), State()
        assert await cp.aput("t", first) is None
        assert await cp.aget("t") is first
        await cp.aput("t", second)
        got = await cp.aget("t")
        assert got is second and await cp.aget("t") is second
        second.answer = "changed after the save"
        assert (await cp.aget("t")).answer == "changed after the save"
        await cp.adelete("t")
        assert await cp.aget("t") is None
        assert cp._store == {}

    run(scenario())


def test_thread_ids_are_exact(run):
    async def scenario():
        cp = InMemoryCheckpointer()
        await cp.aput("A", 1)
        await cp.aput("a", 2)
        await cp.aput("", 3)
        await cp.aput(" a", 4)
        assert [await cp.aget(t) for t in ("A", "a", "", " a", "b")] == [1, 2, 3, 4, None]

    run(scenario())


def test_instances_share_nothing(run):
    async def scenario():
        one, two = InMemoryCheckpointer(), InMemoryCheckpointer()
        await one.aput("t", "state")
        assert await two.aget("t") is None
        assert one._store == {"t": "state"} and two._store == {}

    run(scenario())


def test_any_object_is_stored_a_live_stream_too(run):
    async def stream():
        yield "piece"

    async def scenario():
        cp = InMemoryCheckpointer()
        s = stream()
        await cp.aput("t", {"stream_gen": s})
        assert (await cp.aget("t"))["stream_gen"] is s
        await cp.aput("n", None)
        assert await cp.aget("n") is None

    run(scenario())


def test_operations_are_coroutine_functions():
    cp = InMemoryCheckpointer()
    for name in ("aput", "aget", "adelete"):
        assert asyncio.iscoroutinefunction(getattr(cp, name))
    assert isinstance(cp, BaseCheckpointer)
    assert memory.__all__ == ["InMemoryCheckpointer"]
    assert "Strategy" in InMemoryCheckpointer.__doc__
