"""HybridRetriever: reciprocal rank fusion over concurrent children, by chunk id, stable and
total ordering, failures skipped, and the cut to top_k."""

import asyncio
import math

import pytest

from fakes import FakeRetriever

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter
from korvex.domain.interfaces.retriever import BaseRetriever
from korvex.infrastructure.retrievers import HybridRetriever
from korvex.shared.errors import RetrievalError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok


def c(id_, content=None, score=0.5, **meta):
    return Chunk(id=id_, content=content or f"text {id_}", document_id="d", score=score,
                 metadata=meta)


def fused(result):
    assert type(result) is Ok
    return [(ch.id, ch.score) for ch in result.value]


def test_surface_and_registration():
    h = HybridRetriever([])
    assert h._k == 60 and h._retrievers == []
    assert HybridRetriever.__doc__.startswith(
        "Combines multiple retrievers via Reciprocal Rank Fusion (RRF).")
    assert "Pattern: Composite." in HybridRetriever.__doc__
    assert HybridRetriever.__mro__[1] is BaseRetriever
    made = AdapterRegistry.retriever().create("hybrid", retrievers=[FakeRetriever()], k=5)
    assert type(made) is HybridRetriever and made._k == 5


@pytest.mark.parametrize("k", [-1, -0.5, float("nan")])
def test_negative_k_is_rejected(k):
    with pytest.raises(ValueError, match="k must be 0 or more"):
        HybridRetriever([], k=k)


A, B, C = c("A"), c("B"), c("C")


@pytest.mark.parametrize(
    "lists,expected",
    [
        ([[A, B]], [("A", 1 / 61), ("B", 1 / 62)]),
        ([[A, B], [B, C]], [("B", 1 / 62 + 1 / 61), ("A", 1 / 61), ("C", 1 / 62)]),
        ([[A], [B]], [("A", 1 / 61), ("B", 1 / 61)]),
        ([[B], [A]], [("B", 1 / 61), ("A", 1 / 61)]),
        ([[A, A]], [("A", 1 / 61 + 1 / 62)]),
        ([], []),
        ([[], []], []),
    ],
    ids=["one-child", "overlap", "tie-first-met", "tie-order", "dup-in-list", "no-children",
         "empty-lists"],
)
def test_fusion(run, lists, expected):
    h = HybridRetriever([FakeRetriever(list(x)) for x in lists])
    got = fused(run(h.aretrieve("q")))
    assert got == expected


def test_sum_follows_meeting_order_exactly(run):
    lists = [[c("x"), c("y"), c("z")], [c("z"), c("x")], [c("y"), c("x"), c("z")]]
    got = dict(fused(run(HybridRetriever([FakeRetriever(x) for x in lists]).aretrieve("q"))))
    assert got["x"] == 0.0 + 1 / 61 + 1 / 62 + 1 / 62
    assert got["z"] == 0.0 + 1 / 63 + 1 / 61 + 1 / 63


def test_last_occurrence_carries_the_chunk_and_inputs_keep_scores(run):
    first = c("same", content="from first", score=0.9, src=1)
    second = c("same", content="from second", score=0.1, src=2)
    result = run(HybridRetriever([FakeRetriever([first]), FakeRetriever([second])]).aretrieve("q"))
    (out,) = result.value
    assert (out.content, out.metadata, out.score) == ("from second", {"src": 2}, 2 / 61)
    assert out.metadata is second.metadata and out is not second
    assert (first.score, second.score) == (0.9, 0.1)


def test_failing_children_are_skipped(run):
    children = [FakeRetriever(RuntimeError("down")), FakeRetriever(Err(RetrievalError("no"))),
                FakeRetriever("not a result"), FakeRetriever([C])]
    assert fused(run(HybridRetriever(children).aretrieve("q"))) == [("C", 1 / 61)]
    every = [FakeRetriever(RuntimeError("x")), FakeRetriever(Err(RetrievalError("y")))]
    assert run(HybridRetriever(every).aretrieve("q")) == Ok([])


@pytest.mark.parametrize("top_k,ids", [(1, ["B"]), (0, []), (2, ["B", "A"]), (None, ["B", "A", "C"]),
                                       (-1, ["B", "A"])])
def test_cut_to_top_k(run, top_k, ids):
    children = [FakeRetriever([A, B]), FakeRetriever([B, C])]
    result = run(HybridRetriever(children).aretrieve("q", top_k=top_k))
    assert [ch.id for ch in result.value] == ids
    assert all(ch.calls[0]["top_k"] == top_k for ch in children)


def test_children_get_the_same_arguments(run):
    f = MetadataFilter(must={"a": 1})

    class Positional(BaseRetriever):
        seen = None

        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            Positional.seen = (query, top_k, metadata_filter)
            return Ok([])

    fake = FakeRetriever([])
    run(HybridRetriever([fake, Positional(), fake]).aretrieve(query="q", top_k=7,
                                                                metadata_filter=f))
    assert fake.calls == [{"query": "q", "top_k": 7, "metadata_filter": f}] * 2
    assert Positional.seen == ("q", 7, f)


def test_k_zero_and_nested_hybrid(run):
    inner = HybridRetriever([FakeRetriever([A])], k=0)
    assert fused(run(inner.aretrieve("q"))) == [("A", 1.0)]
    outer = HybridRetriever([inner, FakeRetriever([B])], k=0)
    assert fused(run(outer.aretrieve("q"))) == [("A", 1.0), ("B", 1.0)]


def test_children_run_concurrently_in_any_completion_order(run):
    class Delayed(BaseRetriever):
        def __init__(self, delay, chunks):
            self.delay, self.chunks = delay, chunks

        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            await asyncio.sleep(self.delay)
            if self.chunks is None:
                raise RuntimeError("late failure")
            return Ok(self.chunks)

    for delays in [(0.03, 0.02, 0.01), (0.01, 0.02, 0.03), (0.02, 0.03, 0.01)]:
        children = [Delayed(delays[0], [A, B]), Delayed(delays[1], None), Delayed(delays[2], [B])]
        h = HybridRetriever(children)

        async def timed():
            loop = asyncio.get_running_loop()
            start = loop.time()
            result = await h.aretrieve("q")
            return result, loop.time() - start

        result, took = run(timed())
        assert fused(result) == [("B", 1 / 62 + 1 / 61), ("A", 1 / 61)]
        assert took < 0.055  # concurrent: about the slowest child, not the sum


def test_cancellation_reaches_the_children(run):
    cancelled = []

    class Hanging(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                cancelled.append(query)
                raise

    async def go():
        task = asyncio.ensure_future(HybridRetriever([Hanging(), Hanging()]).aretrieve("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(go())
    assert cancelled == ["q", "q"]


@pytest.mark.parametrize(
    "bad,error",
    [(Ok(5), TypeError), (Ok([object()]), AttributeError), (Ok([c(7)]), TypeError)],
    ids=["not-a-list", "no-id", "non-text-id"],
)
def test_unfusable_ok_raises(run, bad, error):
    with pytest.raises(error):
        run(HybridRetriever([FakeRetriever(bad)]).aretrieve("q"))


def test_ids_compare_exactly(run):
    # Case, white space, normalisation forms, lone surrogates and character widths all differ.
    ids = ["A", "a ", "é", "e\u0301", "\ud800", "\x00", "\u0100", "\U0001f600", "a"]
    again = "".join(["a"])  # equal to "a", another object
    children = [FakeRetriever([c(i) for i in ids]), FakeRetriever([c(again)])]
    got = fused(run(HybridRetriever(children).aretrieve("q", top_k=50)))
    assert got[0] == ("a", 1 / (61 + len(ids) - 1) + 1 / 61)
    assert [i for i, _ in got[1:]] == ids[:-1]


def test_chunk_subclasses_use_their_own_with_score(run):
    class Tagged(Chunk):
        def with_score(self, score):
            return ("tagged", self.id, score)

    t = Tagged(id="t", content="x", document_id="d")
    assert run(HybridRetriever([FakeRetriever([t])]).aretrieve("q")) == Ok([("tagged", "t", 1 / 61)])
