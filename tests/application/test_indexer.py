"""Indexer: batching, the order of port calls and the first-failure rule."""
from types import SimpleNamespace

import pytest

from korvex.application.indexer import Indexer
from korvex.shared.errors import ChunkingError, EmbeddingError, VectorStoreError
from korvex.shared.result import Err, Ok


def chunk(i):
    return SimpleNamespace(id=f"c{i}", content=f"text {i}")


class Embedder:
    """Gives one vector per text; `fail_on` maps a call number (from 1) to the Err returned."""

    def __init__(self, fail_on=None, short_by=0):
        self.calls = []
        self.fail_on = fail_on or {}
        self.short_by = short_by

    async def embed_documents(self, texts):
        self.calls.append(list(texts))
        if len(self.calls) in self.fail_on:
            return Err(self.fail_on[len(self.calls)])
        return Ok([[float(len(t))] for t in texts][: len(texts) - self.short_by])


class Store:
    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on or {}

    async def aadd_chunks(self, chunks, embeddings):
        self.calls.append((chunks, embeddings))
        if len(self.calls) in self.fail_on:
            return Err(self.fail_on[len(self.calls)])
        return Ok([c.id for c in chunks])


class Chunker:
    def __init__(self, results):
        self.results = list(results)
        self.documents = []

    def chunk(self, document):
        self.documents.append(document)
        return self.results.pop(0)


@pytest.mark.parametrize(
    "count, batch_size, sizes",
    [(0, 64, []), (1, 64, [1]), (64, 64, [64]), (65, 64, [64, 1]), (130, 64, [64, 64, 2]),
     (3, 1, [1, 1, 1]), (5, 2, [2, 2, 1])],
    ids=["empty", "one", "full", "one-over", "three-batches", "size-1", "five-by-2"],
)
def test_index_chunks_cuts_batches_and_returns_ids_in_order(run, count, batch_size, sizes):
    chunks = [chunk(i) for i in range(count)]
    embedder, store = Embedder(), Store()
    result = run(Indexer(embedder, store, batch_size=batch_size).index_chunks(chunks))
    assert result == Ok([c.id for c in chunks])
    assert [len(texts) for texts in embedder.calls] == sizes
    assert [len(batch) for batch, _ in store.calls] == sizes
    assert [t for texts in embedder.calls for t in texts] == [c.content for c in chunks]
    stored = [c for batch, _ in store.calls for c in batch]
    assert len(stored) == count and all(a is b for a, b in zip(stored, chunks))
    for (_, vectors), texts in zip(store.calls, embedder.calls):
        assert vectors == [[float(len(t))] for t in texts]


def test_index_chunks_of_nothing_calls_no_port(run):
    embedder, store = Embedder(), Store()
    indexer = Indexer(embedder, store)
    assert run(indexer.index_chunks([])) == Ok([])
    assert run(indexer.index_chunks(None)) == Ok([])
    assert embedder.calls == [] and store.calls == []


def test_embedder_err_on_second_batch_stops_after_first_write(run):
    error = EmbeddingError("quota")
    embedder, store = Embedder(fail_on={2: error}), Store()
    result = run(Indexer(embedder, store, batch_size=2).index_chunks([chunk(i) for i in range(5)]))
    assert isinstance(result, Err) and result.error is error
    assert len(embedder.calls) == 2
    assert [[c.id for c in batch] for batch, _ in store.calls] == [["c0", "c1"]]


def test_store_err_on_first_batch_ends_the_run(run):
    error = VectorStoreError("down")
    embedder, store = Embedder(), Store(fail_on={1: error})
    result = run(Indexer(embedder, store, batch_size=2).index_chunks([chunk(i) for i in range(5)]))
    assert isinstance(result, Err) and result.error is error
    assert len(embedder.calls) == 1 and len(store.calls) == 1


def test_vector_count_mismatch_writes_nothing_of_that_batch(run):
    embedder, store = Embedder(short_by=1), Store()
    result = run(Indexer(embedder, store, batch_size=3).index_chunks([chunk(i) for i in range(4)]))
    assert isinstance(result, Err) and type(result.error) is EmbeddingError
    assert str(result.error) == "Embedder returned 2 vectors for 3 texts."
    assert store.calls == []


def test_port_exceptions_pass_unchanged(run):
    class Exploding(Embedder):
        async def embed_documents(self, texts):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="^boom$"):
        run(Indexer(Exploding(), Store()).index_chunks([chunk(0)]))


@pytest.mark.parametrize("size", [0, -1])
def test_batch_size_below_one_is_refused(size):
    with pytest.raises(ValueError) as info:
        Indexer(Embedder(), Store(), batch_size=size)
    assert str(info.value) == f"batch_size must be >= 1, got {size}."


@pytest.mark.parametrize(
    "size, expected",
    [(2, [[0, 1], [2, 3], [4]]), (None, [[0, 1, 2], [3, 4]]), (0, [[0, 1, 2], [3, 4]]),
     (10, [[0, 1, 2, 3, 4]])],
)
def test_batched(size, expected):
    indexer = Indexer(Embedder(), Store(), batch_size=3)
    assert indexer._batched(list(range(5)), size) == expected
    assert indexer._batched([], size) == []


def test_batched_refuses_a_negative_size():
    with pytest.raises(ValueError, match=r"^batch_size must be >= 1, got -2\.$"):
        Indexer(Embedder(), Store())._batched([1], -2)
    with pytest.raises(ValueError) as info:
        Indexer(Embedder(), Store())._batched([1], -(10**30))
    assert str(info.value) == f"batch_size must be >= 1, got {-(10**30)}."


@pytest.mark.parametrize("size", [2.0, "2"])
def test_batched_refuses_a_size_that_is_no_integer(size):
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        Indexer(Embedder(), Store())._batched([1], size)


def test_batched_takes_a_size_beyond_the_machine_range_as_one_batch():
    assert Indexer(Embedder(), Store())._batched([1, 2, 3], 10**30) == [[1, 2, 3]]


NO_CHUNKER = (
    "Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() "
    "with pre-made chunks."
)


def test_index_without_chunker_fails_before_any_port(run):
    embedder, store = Embedder(), Store()
    indexer = Indexer(embedder, store)
    with pytest.raises(ValueError) as info:
        run(indexer.index("doc"))
    assert str(info.value) == NO_CHUNKER
    with pytest.raises(ValueError):
        run(indexer.index_many(["doc"]))
    assert run(indexer.index_many([])) == Ok([])
    assert embedder.calls == [] and store.calls == []


def test_index_chunks_a_document_then_stores_its_chunks(run):
    chunks = [chunk(0), chunk(1)]
    chunker = Chunker([Ok(chunks)])
    embedder, store = Embedder(), Store()
    assert run(Indexer(embedder, store, chunker).index("doc")) == Ok(["c0", "c1"])
    assert chunker.documents == ["doc"]
    assert embedder.calls == [["text 0", "text 1"]]


@pytest.mark.parametrize("outcome", ["err", "empty"])
def test_index_with_chunker_err_or_no_chunks_calls_no_port(run, outcome):
    error = ChunkingError("bad")
    chunker = Chunker([Err(error) if outcome == "err" else Ok([])])
    embedder, store = Embedder(), Store()
    result = run(Indexer(embedder, store, chunker=chunker).index("doc"))
    assert result == (Err(error) if outcome == "err" else Ok([]))
    assert embedder.calls == [] and store.calls == []


def test_index_many_stops_at_the_failing_document(run):
    error = ChunkingError("second")
    chunker = Chunker([Ok([chunk(0)]), Err(error), Ok([chunk(2)])])
    embedder, store = Embedder(), Store()
    result = run(Indexer(embedder, store, chunker=chunker).index_many(["a", "b", "c"]))
    assert result == Err(error)
    assert chunker.documents == ["a", "b"]
    assert [[c.id for c in batch] for batch, _ in store.calls] == [["c0"]]


def test_index_many_collects_ids_document_after_document(run):
    chunker = Chunker([Ok([chunk(0), chunk(1)]), Ok([]), Ok([chunk(2)])])
    result = run(Indexer(Embedder(), Store(), chunker=chunker).index_many(["a", "b", "c"]))
    assert result == Ok(["c0", "c1", "c2"])


def test_fields_and_defaults():
    embedder, store = Embedder(), Store()
    indexer = Indexer(embedder=embedder, store=store)
    assert indexer._embedder is embedder and indexer._store is store
    assert indexer._chunker is None and indexer._batch_size == 64


class Traced(Indexer):
    """Records how the operations call each other on the same instance."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.trace = []

    async def index(self, document):
        self.trace.append(("index", document))
        return await super().index(document)

    async def index_chunks(self, chunks):
        self.trace.append(("index_chunks", [c.id for c in chunks]))
        return await super().index_chunks(chunks)

    def _batched(self, items, size=None):
        self.trace.append(("_batched", size))
        return super()._batched(items, size)


def test_operations_call_each_other_on_the_same_instance(run):
    chunker = Chunker([Ok([chunk(0), chunk(1), chunk(2)]), Ok([chunk(3)])])
    indexer = Traced(Embedder(), Store(), chunker=chunker, batch_size=2)
    assert run(indexer.index_many(["a", "b"])) == Ok(["c0", "c1", "c2", "c3"])
    assert indexer.trace == [
        ("index", "a"), ("index_chunks", ["c0", "c1", "c2"]), ("_batched", None),
        ("index", "b"), ("index_chunks", ["c3"]), ("_batched", None)]
