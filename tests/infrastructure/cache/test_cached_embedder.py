"""CachedEmbedder: SHA-256 keys, one inner call per batch, TTL, eviction by oldest stamp and the
unchanged pass-through of inner failures."""

import asyncio
import gc
import hashlib
import time
import weakref

import pytest

from korvex.domain.interfaces.embedder import BaseEmbedder
from korvex.infrastructure.cache import CachedEmbedder
from korvex.infrastructure.cache.cached_embedder import CachedEmbedder as FromModule
from korvex.shared.errors import EmbeddingError
from korvex.shared.result import Err, Ok


class CountingEmbedder(BaseEmbedder):
    """Vectors numbered by call: every returned vector is new, so a cached one is recognisable."""

    def __init__(self):
        self.calls = []  # ("query", text) or ("documents", texts)
        self.fail = None  # an Err to return instead, or an exception to raise
        self.extra = 0  # vectors to add to (or, negative, drop from) a batch reply
        self.n = 0

    def _next(self, text):
        self.n += 1
        return [float(self.n), float(len(text))]

    async def embed_query(self, text):
        self.calls.append(("query", text))
        if isinstance(self.fail, BaseException):
            raise self.fail
        return self.fail or Ok(self._next(text))

    async def embed_documents(self, texts):
        self.calls.append(("documents", list(texts)))
        if isinstance(self.fail, BaseException):
            raise self.fail
        if self.fail:
            return self.fail
        vectors = [self._next(t) for t in texts]
        if self.extra > 0:
            vectors += [[0.0]] * self.extra
        elif self.extra < 0:
            vectors = vectors[: self.extra]
        return Ok(vectors)


class Clock:
    """A hand-moved time.monotonic."""

    def __init__(self, now=1000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "monotonic", c)
    return c


@pytest.fixture
def inner():
    return CountingEmbedder()


def test_surface():
    assert FromModule is CachedEmbedder
    assert CachedEmbedder.__mro__[1] is BaseEmbedder
    assert CachedEmbedder.__module__ == "korvex.infrastructure.cache.cached_embedder"
    assert "Pattern: Decorator." in CachedEmbedder.__doc__
    assert CachedEmbedder.__abstractmethods__ == frozenset()
    e = CachedEmbedder(CountingEmbedder())
    assert (e._ttl, e._max_size, e.cache_size(), e._cache) == (0, 10000, 0, {})


@pytest.mark.parametrize(
    "kwargs,error",
    [({"max_size": 0}, ValueError), ({"max_size": -3}, ValueError),
     ({"max_size": 1.5}, TypeError), ({"ttl_seconds": "10"}, TypeError)],
    ids=["zero-cap", "negative-cap", "float-cap", "text-ttl"],
)
def test_constructor_rejects(inner, kwargs, error):
    with pytest.raises(error) as info:
        CachedEmbedder(inner, **kwargs)
    if error is ValueError:
        assert str(info.value) == f"max_size must be at least 1, got {kwargs['max_size']}."


@pytest.mark.parametrize("text", ["", "abc", "héllo wörld", "😀" * 40, "x" * 1000])
def test_key_is_sha256_hex_of_utf8(inner, text):
    assert CachedEmbedder(inner)._key(text) == hashlib.sha256(text.encode()).hexdigest()


def test_key_refuses_what_utf8_cannot_encode(inner, run):
    e = CachedEmbedder(inner)
    with pytest.raises(UnicodeEncodeError):
        run(e.embed_query("\ud800"))
    with pytest.raises(TypeError):
        run(e.embed_documents(["ok", b"bytes"]))
    assert inner.calls == []


def test_query_hit_and_miss(inner, run):
    e = CachedEmbedder(inner)
    first = run(e.embed_query("a"))
    assert first == Ok([1.0, 1.0]) and e.cache_size() == 1
    second = run(e.embed_query("a"))
    assert second == first and second is not first
    assert second.value is first.value  # the very vector the inner embedder returned
    assert inner.calls == [("query", "a")]


def test_hit_completes_without_suspending(inner, run):
    e = CachedEmbedder(inner)
    run(e.embed_query("a"))
    coro = e.embed_query("a")
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == Ok([1.0, 1.0])


def test_batch_sends_only_misses_in_order(inner, run):
    e = CachedEmbedder(inner)
    run(e.embed_documents(["b", "d"]))
    result = run(e.embed_documents(["a", "b", "c", "d", "a"]))
    # Misses go once, in position order, duplicates included; hits fill their slots.
    assert inner.calls[-1] == ("documents", ["a", "c", "a"])
    assert result == Ok([[3.0, 1.0], [1.0, 1.0], [4.0, 1.0], [2.0, 1.0], [5.0, 1.0]])
    # The duplicate's second vector is the one kept.
    assert e.cache_size() == 4 and run(e.embed_query("a")) == Ok([5.0, 1.0])
    calls = len(inner.calls)
    assert run(e.embed_documents(["d", "c", "b"])) == Ok([[2.0, 1.0], [4.0, 1.0], [1.0, 1.0]])
    assert run(e.embed_documents([])) == Ok([])
    assert len(inner.calls) == calls


def test_query_and_documents_share_entries(inner, run):
    e = CachedEmbedder(inner)
    run(e.embed_documents(["x"]))
    assert run(e.embed_query("x")) == Ok([1.0, 1.0])
    run(e.embed_query("y"))
    assert run(e.embed_documents(["y", "x"])) == Ok([[2.0, 1.0], [1.0, 1.0]])
    assert len(inner.calls) == 2


@pytest.mark.parametrize("ttl", [0, -5])
def test_no_ttl_never_expires(inner, clock, run, ttl):
    e = CachedEmbedder(inner, ttl_seconds=ttl)
    run(e.embed_query("a"))
    clock.now += 1e9
    assert run(e.embed_query("a")) == Ok([1.0, 1.0]) and len(inner.calls) == 1
    assert e._is_fresh(-1e12)


def test_ttl_age_equal_is_stale_and_hits_do_not_renew(inner, clock, run):
    e = CachedEmbedder(inner, ttl_seconds=10)
    run(e.embed_query("a"))
    clock.now += 9.5
    assert run(e.embed_query("a")) == Ok([1.0, 1.0])
    clock.now += 0.5  # exactly 10 s after the store
    assert not e._is_fresh(1000.0) and e._is_fresh(1000.5)
    assert run(e.embed_query("a")) == Ok([2.0, 1.0])
    assert e._cache[e._key("a")] == ([2.0, 1.0], 1010.0)
    assert e.cache_size() == 1


def test_stale_entry_in_a_batch_is_embedded_again(inner, clock, run):
    e = CachedEmbedder(inner, ttl_seconds=5)
    run(e.embed_documents(["a", "b"]))
    clock.now += 3
    run(e.embed_documents(["b"]))  # a hit: b keeps its stamp
    clock.now += 2
    assert run(e.embed_documents(["a", "b", "c"])) == Ok([[3.0, 1.0], [4.0, 1.0], [5.0, 1.0]])
    assert inner.calls[-1] == ("documents", ["a", "b", "c"])


def test_eviction_removes_oldest_store_not_least_used(inner, clock, run):
    e = CachedEmbedder(inner, max_size=2)
    run(e.embed_query("A"))
    clock.now += 1
    run(e.embed_query("B"))
    for _ in range(5):
        run(e.embed_query("A"))
    clock.now += 1
    run(e.embed_query("C"))
    assert list(e._cache) == [e._key("B"), e._key("C")]


def test_equal_stamps_evict_first_inserted(inner, clock, run):
    e = CachedEmbedder(inner, max_size=3)
    run(e.embed_documents(["A", "B", "C"]))  # one clock reading for all three
    run(e.embed_query("D"))
    assert list(e._cache) == [e._key(t) for t in "BCD"]


def test_renewing_a_stale_entry_at_the_cap(inner, clock, run):
    # The eviction before the store removes the smallest stamp, which may be another entry:
    # the cache then holds max_size - 1 entries.
    e = CachedEmbedder(inner, ttl_seconds=5, max_size=2)
    run(e.embed_query("A"))
    clock.now += 1
    run(e.embed_query("B"))
    clock.now += 5  # B is stale now (and A)
    run(e.embed_query("B"))
    assert list(e._cache) == [e._key("B")]
    # Renewing the oldest entry itself removes it and stores it again at the end.
    f = CachedEmbedder(CountingEmbedder(), ttl_seconds=5, max_size=2)
    run(f.embed_query("A"))
    clock.now += 1
    run(f.embed_query("B"))
    clock.now += 5
    run(f.embed_query("A"))
    assert list(f._cache) == [f._key("B"), f._key("A")]


def test_cap_of_one_keeps_the_last_of_a_batch(inner, run):
    e = CachedEmbedder(inner, max_size=1)
    assert run(e.embed_documents(["a", "b", "c"])) == Ok([[1.0, 1.0], [2.0, 1.0], [3.0, 1.0]])
    assert list(e._cache) == [e._key("c")]


def test_each_stored_vector_gets_its_own_reading(inner, run, monkeypatch):
    ticks = iter(range(10**6))
    monkeypatch.setattr(time, "monotonic", lambda: float(next(ticks)))
    e = CachedEmbedder(inner)
    run(e.embed_documents(["a", "b", "c"]))
    stamps = [stamp for _, stamp in e._cache.values()]
    assert stamps == sorted(set(stamps)) and len(stamps) == 3


@pytest.mark.parametrize("op", ["query", "documents"])
def test_inner_err_is_returned_unchanged_and_nothing_cached(inner, clock, run, op):
    e = CachedEmbedder(inner, ttl_seconds=5)
    run(e.embed_documents(["hit", "stale"]))
    clock.now += 3
    run(e.embed_query("hit"))
    clock.now += 3  # "stale" is now stale, "hit" too
    before = e._cache
    inner.fail = Err(EmbeddingError("quota"))
    if op == "query":
        result = run(e.embed_query("stale"))
    else:
        result = run(e.embed_documents(["hit", "new", "stale"]))
    assert result is inner.fail
    assert e._cache == before
    inner.fail = None
    assert run(e.embed_query("new")).value == [3.0, 3.0]


def test_inner_exception_passes_and_nothing_is_cached(inner, run):
    e = CachedEmbedder(inner)
    inner.fail = RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        run(e.embed_documents(["a"]))
    with pytest.raises(RuntimeError, match="boom"):
        run(e.embed_query("a"))
    assert e.cache_size() == 0


@pytest.mark.parametrize("extra,got", [(1, 3), (-1, 1)], ids=["surplus", "short"])
def test_vector_count_mismatch_is_an_err_and_caches_nothing(inner, run, extra, got):
    e = CachedEmbedder(inner)
    run(e.embed_query("cached"))
    inner.extra = extra
    result = run(e.embed_documents(["cached", "a", "b"]))
    assert type(result) is Err and type(result.error) is EmbeddingError
    assert str(result.error) == f"Inner embedder returned {got} vectors for 2 texts."
    assert e.cache_size() == 1


def test_clear_cache_and_size_counts_stale(inner, clock, run):
    e = CachedEmbedder(inner, ttl_seconds=1)
    run(e.embed_documents(["a", "b"]))
    clock.now += 2
    assert e.cache_size() == 2
    e.clear_cache()
    assert e.cache_size() == 0
    run(e.embed_query("a"))
    assert inner.calls[-1] == ("query", "a")


def test_overlapping_misses_both_call_and_later_store_wins(run):
    class Slow(CountingEmbedder):
        started = 0

        async def embed_query(self, text):
            self.started += 1
            await asyncio.sleep(0.02 if self.started == 1 else 0)  # the first call ends last
            return await super().embed_query(text)

    inner = Slow()
    e = CachedEmbedder(inner)

    async def both():
        first = asyncio.ensure_future(e.embed_query("t"))
        await asyncio.sleep(0)
        e.clear_cache()
        return await asyncio.gather(first, e.embed_query("t"))

    assert run(both()) == [Ok([2.0, 1.0]), Ok([1.0, 1.0])]
    assert len(inner.calls) == 2 and e._cache[e._key("t")][0] == [2.0, 1.0]


def test_wraps_another_cache_and_subclass_overrides(inner, run):
    outer = CachedEmbedder(CachedEmbedder(inner))
    assert run(outer.embed_query("q")) == run(outer.embed_query("q")) == Ok([1.0, 1.0])

    class Tagged(CachedEmbedder):
        async def embed_query(self, text):
            result = await super().embed_query(text)
            return Ok(result.value + [9.0])

    assert run(Tagged(inner).embed_query("q")) == Ok([2.0, 1.0, 9.0])


def test_cycles_through_cached_vectors_are_collected(run):
    class Box(list):
        pass

    class Holder(BaseEmbedder):
        async def embed_query(self, text):
            return Ok(Box([1.0]))

        async def embed_documents(self, texts):
            return Ok([Box([1.0]) for _ in texts])

    e = CachedEmbedder(Holder())
    vector = run(e.embed_query("v")).value
    vector.append(e)  # cycle: cache -> vector -> cache
    probe = weakref.ref(vector)
    del e, vector
    gc.collect()
    assert probe() is None
