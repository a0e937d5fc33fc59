import asyncio

import pytest

from korvex.application.graph.compiled import CompiledGraph
from korvex.application.graph.edges import ConditionalEdge, Edge
from korvex.application.graph.node import END, START, node
from korvex.application.graph.state import RAGState
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.config import AgentConfig
from korvex.domain.entities.query import Query, QueryContext
from korvex.shared.errors import GraphRecursionError

from .conftest import FakeCheckpointer, RecordingBus
from .test_compiled import const_router, graph, summary, tagger


async def collect(stream):
    return [item async for item in stream]


def linear(bus=None, cp=None, **kw):
    return graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("a", "b"), ("b", END)],
                 checkpointer=cp, event_bus=bus, **kw)


def test_items_are_copies_after_each_node(run, bus):
    cp = FakeCheckpointer()
    state = []
    items = run(collect(linear(bus, cp).astream(state, thread_id="t")))
    assert items == [["a"], ["a", "b"]]
    assert all(item is not state for item in items)
    assert state == ["a", "b"] and cp.store == {"t": state}
    assert "GraphCompleted" not in bus.names()


def test_lazy_start_and_pull_by_pull(run, bus):
    cp = FakeCheckpointer()
    router = const_router("go")
    g = graph({"a": tagger("a"), "b": tagger("b")}, [(START, "a"), ("b", END)],
              [("a", router, {"go": "b"})], checkpointer=cp, event_bus=bus)

    async def main():
        stream = g.astream([], thread_id="t")
        await asyncio.sleep(0)
        assert bus.events == [] and cp.calls == []
        first = await stream.__anext__()
        assert first == ["a"] and summary(bus.events) == [("start", "a"), ("done", "a")]
        assert router.calls == []
        second = await stream.__anext__()
        assert second == ["a", "b"]
        assert summary(bus.events)[2] == ("route", "a", "b")
        assert cp.calls == [("aget", "t")]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        assert cp.calls[-1][0] == "aput"

    run(main())


def test_never_pulled_runs_nothing(run, bus):
    cp = FakeCheckpointer()
    stream = linear(bus, cp).astream([], thread_id="t")
    assert bus.events == [] and cp.calls == []
    del stream


def test_changing_an_item_changes_nothing_else(run):
    inner = {"k": [1]}

    @node
    async def keep(state):
        return state

    g = graph({"a": keep, "b": keep}, [(START, "a"), ("a", "b")])

    async def main():
        state = {"inner": inner}
        stream = g.astream(state)
        first = await stream.__anext__()
        first["inner"]["k"].append(2)
        second = await stream.__anext__()
        return state, second

    state, second = run(main())
    assert inner == {"k": [1]} and second == {"inner": {"k": [1]}}


def test_rag_state_copy_shares_live_stream(run):
    async def tokens():
        yield "x"

    gen = tokens()

    class Iter:
        def __aiter__(self):
            return self

        async def __anext__(self):
            raise StopAsyncIteration

    it = Iter()
    chunk = Chunk("c1", "text", "d1", metadata={"m": [1]})
    state = RAGState(QueryContext(query=Query(text="q")), AgentConfig(name="n", prompt_name="p"),
                     chunks=[chunk], stream_gen=gen, extra={"nested": it})

    @node
    async def same(s):
        return s

    g = graph({"a": same}, [(START, "a")])
    (item,) = run(collect(g.astream(state)))
    assert item == state and item is not state
    assert item.stream_gen is gen and item.extra["nested"] is it
    assert item.chunks[0] == chunk and item.chunks[0] is not chunk
    assert item.chunks[0].metadata is not chunk.metadata
    assert item.query_context is not state.query_context


def test_consumer_that_stops_early(run, bus):
    cp = FakeCheckpointer()
    log = []
    g = graph({"a": tagger("a"), "b": tagger("b", log)}, [(START, "a"), ("a", "b")],
              [("a", const_router("x"), {"x": "b"})], checkpointer=cp, event_bus=bus)

    async def main():
        stream = g.astream([], thread_id="t")
        async for item in stream:
            break
        await stream.aclose()

    run(main())
    assert log == [] and summary(bus.events) == [("start", "a"), ("done", "a")]
    assert cp.calls == [("aget", "t")]


def test_step_limit_text(run):
    cp = FakeCheckpointer()
    g = graph({"a": tagger("a")}, [(START, "a"), ("a", "a")], checkpointer=cp, max_steps=3)

    async def main():
        items = []
        with pytest.raises(GraphRecursionError) as info:
            async for item in g.astream([], thread_id="t"):
                items.append(item)
        return items, info.value

    items, error = run(main())
    assert len(items) == 3 and str(error) == "Graph exceeded max_steps=3."
    assert cp.calls == [("aget", "t")]


def test_node_error_comes_out_of_its_pull(run):
    boom = ValueError("boom")

    @node
    async def fail(state):
        raise boom

    g = graph({"a": tagger("a"), "f": fail}, [(START, "a"), ("a", "f")])

    async def main():
        stream = g.astream([])
        assert await stream.__anext__() == ["a"]
        with pytest.raises(ValueError) as info:
            await stream.__anext__()
        assert info.value is boom
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()

    run(main())


def test_no_first_node_yields_nothing(run, bus):
    cp = FakeCheckpointer()
    g = graph({"a": tagger("a")}, [], checkpointer=cp, event_bus=bus)
    assert run(collect(g.astream([], thread_id="t"))) == []
    assert bus.events == [] and cp.store == {"t": []}


def test_stored_state_replaces_given(run):
    stored = ["stored"]
    log = []
    g = graph({"a": tagger("a", log)}, [(START, "a")], checkpointer=FakeCheckpointer({"t": stored}))
    given = []
    items = run(collect(g.astream(given, thread_id="t")))
    assert log[0][1] is stored and items == [["stored", "a"]] and given == []


def test_failed_save_ends_normally(run, bus):
    cp = FakeCheckpointer(fail_put=OSError("disk full"))
    items = run(collect(linear(bus, cp).astream([], thread_id="t")))
    assert len(items) == 2
    assert summary(bus.events)[-1] == ("save-failed", "t", "disk full")


def test_uncopyable_state_fails_the_pull(run):
    import threading

    @node
    async def same(s):
        return s

    g = graph({"a": same}, [(START, "a")])
    with pytest.raises(TypeError):
        run(collect(g.astream({"lock": threading.Lock()})))


def test_reduce_with_arguments_in_a_list(run):
    class Point:
        def __init__(self, *xy):
            self.xy = xy

        def __reduce__(self):
            return (Point, [1, [2]])

    @node
    async def same(s):
        return s

    g = graph({"a": same}, [(START, "a")])
    (item,) = run(collect(g.astream({"p": Point()})))
    assert item["p"].xy == (1, [2])


def test_deeply_nested_state_fails_the_pull_without_crashing(run):
    @node
    async def same(s):
        return s

    nested = []
    for _ in range(100_000):
        nested = [nested]
    g = graph({"a": same}, [(START, "a")])
    with pytest.raises(RecursionError):
        run(collect(g.astream(nested)))


def test_unprotected_errors_on_first_pull(run):
    boom = OSError("db down")
    g = linear(cp=FakeCheckpointer(fail_get=boom))
    with pytest.raises(OSError) as info:
        run(collect(g.astream([], thread_id="t")))
    assert info.value is boom


def test_astream_thread_id_is_keyword_only():
    with pytest.raises(TypeError):
        linear().astream([], "t")


def test_copies_follow_deepcopy_rules(run):
    async def tokens():
        yield "x"

    class Holder:
        def __init__(self):
            self.stream = tokens()
            self.items = [1, {"k": (2, [3])}]

    class Custom:
        def __deepcopy__(self, memo):
            return "custom copy"

    cyclic = []
    cyclic.append(cyclic)
    holder = Holder()
    state = {"holder": holder, "cyclic": cyclic, "custom": Custom(), "frozen": (1, "a")}

    @node
    async def same(s):
        return s

    g = graph({"a": same}, [(START, "a")])
    (item,) = run(collect(g.astream(state)))
    assert item["holder"] is not holder and item["holder"].stream is holder.stream
    assert item["holder"].items == holder.items
    assert item["holder"].items[1]["k"][1] is not holder.items[1]["k"][1]
    assert item["cyclic"][0] is item["cyclic"] and item["cyclic"] is not cyclic
    assert item["custom"] == "custom copy"
    assert item["frozen"] is state["frozen"]


class _KeepAliveLog(list):
    pass


@pytest.mark.parametrize("kept", ["x", None, _KeepAliveLog()],
                         ids=["str", "none", "list-subclass"])
def test_deepcopy_that_replaces_the_keep_alive_entry_fails_as_copy_does(run, kept):
    import copy

    class Meddler:
        def __deepcopy__(self, memo):
            memo[id(memo)] = kept
            return "copied"

    def state():
        return {"m": Meddler(), "later": [1, [2]]}  # more copies follow the meddling one

    def outcome(fn):
        try:
            return ("ok", fn())
        except Exception as e:  # noqa: BLE001
            return (type(e), str(e))

    @node
    async def same(s):
        return s

    expected = outcome(lambda: copy.deepcopy(state()))
    got = outcome(lambda: run(collect(graph({"a": same}, [(START, "a")]).astream(state())))[0])
    assert got == expected
