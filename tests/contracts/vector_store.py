"""The contract every vector store keeps, as a test class to inherit.

A store's own test file plugs in with its fixture and adds only its own cases:

    from contracts.vector_store import DIM, VectorStoreContract

    class TestQdrantContract(VectorStoreContract):
        registry_name = "qdrant"                      # what VectorStoreFactory.create takes

        @pytest.fixture
        def store(self, qdrant_server):               # a new, empty store per test
            return QdrantVectorStore(url=qdrant_server.url, collection=f"c{uuid4().hex}")

Every case runs its whole body in one event loop (`run(body())`), so clients bound to a loop
work. Vectors have DIM dimensions; chunk ids are strings of hex digits (some databases want
UUIDs: override `chunk_id`). Stores that keep a second chunk of the same id beside the first set
`upserts = False`.
"""

import asyncio
import math
import uuid

import pytest

from korvex.application.factories import VectorStoreFactory
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter
from korvex.domain.interfaces.vector_store import VectorStoreAdapter
from korvex.shared.errors import VectorStoreError
from korvex.shared.result import Err, Ok

DIM = 4


def unit(*values):
    """A vector of DIM values (zeros after the given ones)."""
    v = list(values) + [0.0] * (DIM - len(values))
    return [float(x) for x in v]


def value(result):
    assert isinstance(result, Ok), result
    return result.value


def error_text(result):
    assert isinstance(result, Err), result
    assert isinstance(result.error, VectorStoreError), result.error
    return str(result.error)


class VectorStoreContract:
    """Inherit it in a class named Test…, give it a `store` fixture; see the module text."""

    registry_name = None  # the store's name in the vector store registry, when it has one
    upserts = True        # adding a chunk whose id is stored replaces it

    @staticmethod
    def chunk_id(n):
        """The id of the n-th chunk of a case (a UUID string: every database takes those)."""
        return str(uuid.UUID(int=n + 1))

    def chunk(self, index, content=None, **metadata):
        return Chunk(id=self.chunk_id(index), content=content or f"text {index}",
                     document_id=f"doc{index % 2}", metadata=metadata)

    @pytest.fixture
    def fill(self, store):
        """Adds chunks 0..2 with orthogonal vectors and metadata {"n": i, "even": bool}."""
        async def fill():
            chunks = [self.chunk(i, n=i, even=(i % 2 == 0)) for i in range(3)]
            vectors = [unit(*([0.0] * i + [1.0])) for i in range(3)]
            assert value(await store.aadd_chunks(chunks, vectors)) == [c.id for c in chunks]
            return chunks
        return fill

    # --- the port -----------------------------------------------------------------------------

    def test_is_a_concrete_vector_store(self, store):
        assert isinstance(store, VectorStoreAdapter)
        assert type(store).__abstractmethods__ == frozenset()

    def test_registered_and_accepts_configuration_options(self, store):
        if self.registry_name is None:
            pytest.skip("this store is not registered by name")
        assert self.registry_name in VectorStoreFactory.names()
        assert type(store) in {type(VectorStoreFactory.create(self.registry_name,
                                                              **self.registry_options()))}

    def registry_options(self):
        """Options that VectorStoreFactory.create passes for this store (override to add)."""
        return {}

    # --- writes and searches ------------------------------------------------------------------

    def test_search_of_an_empty_store_is_empty(self, run, store):
        async def body():
            assert value(await store.asimilarity_search(unit(1.0), top_k=5)) == []
        run(body())

    def test_closest_first_with_fields_kept(self, run, store, fill):
        async def body():
            chunks = await fill()
            hits = value(await store.asimilarity_search(unit(0.0, 1.0, 0.1), top_k=3))
            assert [h.id for h in hits][0] == chunks[1].id
            assert [h.score for h in hits] == sorted((h.score for h in hits), reverse=True)
            first = hits[0]
            assert isinstance(first, Chunk)
            assert (first.content, first.document_id) == (chunks[1].content, chunks[1].document_id)
            assert first.metadata == {"n": 1, "even": False}
            assert isinstance(first.score, float) and math.isfinite(first.score)
        run(body())

    @pytest.mark.parametrize("top_k,count", [(1, 1), (2, 2), (20, 3)])
    def test_top_k_bounds_the_hits(self, run, store, fill, top_k, count):
        async def body():
            await fill()
            assert len(value(await store.asimilarity_search(unit(1.0), top_k=top_k))) == count
        run(body())

    def test_default_top_k_returns_everything_small(self, run, store, fill):
        async def body():
            await fill()
            assert len(value(await store.asimilarity_search(unit(1.0)))) == 3
        run(body())

    def test_numpy_vectors_are_read(self, run, store):
        np = pytest.importorskip("numpy")

        async def body():
            c = self.chunk(7)
            assert value(await store.aadd_chunks([c], np.array([unit(1.0)]))) == [c.id]
            hits = value(await store.asimilarity_search(np.array(unit(1.0)), top_k=1))
            assert [h.id for h in hits] == [c.id]
        run(body())

    def test_same_id_added_again(self, run, store):
        async def body():
            await store.aadd_chunks([self.chunk(0, "old")], [unit(1.0)])
            await store.aadd_chunks([self.chunk(0, "new")], [unit(1.0)])
            hits = value(await store.asimilarity_search(unit(1.0), top_k=10))
            contents = sorted(h.content for h in hits)
            assert contents == (["new"] if self.upserts else ["new", "old"])
        run(body())

    # --- filters ------------------------------------------------------------------------------

    @pytest.mark.parametrize(
        "flt,expected",
        [
            (MetadataFilter(must={"even": True}), {0, 2}),
            (MetadataFilter(must={"n": 1}), {1}),
            (MetadataFilter(must_not={"n": 1}), {0, 2}),
            (MetadataFilter(should={"n": 0}), {0}),
            (MetadataFilter(should={"n": 0}, must_not={"even": False}), {0}),
            (MetadataFilter(must={"even": True}, must_not={"n": 2}), {0}),
            (MetadataFilter(must={"n": 5}), set()),
            (MetadataFilter(), {0, 1, 2}),
        ],
        ids=["must-bool", "must-int", "must_not", "should", "should+must_not", "must+must_not",
             "no-match", "empty"],
    )
    def test_metadata_filter(self, run, store, fill, flt, expected):
        async def body():
            await fill()
            hits = value(await store.asimilarity_search(unit(1.0), top_k=10, metadata_filter=flt))
            assert {h.id for h in hits} == {self.chunk_id(i) for i in expected}
        run(body())

    # --- deletes ------------------------------------------------------------------------------

    def test_delete_by_id(self, run, store, fill):
        async def body():
            chunks = await fill()
            assert value(await store.adelete([chunks[0].id, self.chunk_id(99)])) is None
            hits = value(await store.asimilarity_search(unit(1.0), top_k=10))
            assert {h.id for h in hits} == {chunks[1].id, chunks[2].id}
            assert value(await store.adelete([])) is None
        run(body())

    # --- failures are values ------------------------------------------------------------------

    @pytest.mark.parametrize("chunks,vectors", [(1, 0), (0, 1), (2, 1)], ids=["1-0", "0-1", "2-1"])
    def test_unequal_lists_are_err_and_write_nothing(self, run, store, chunks, vectors):
        async def body():
            r = await store.aadd_chunks([self.chunk(i) for i in range(chunks)],
                                        [unit(1.0)] * vectors)
            assert error_text(r) == (f"aadd_chunks got {chunks} chunks and {vectors} embeddings; "
                                     "each chunk needs one.")
            assert value(await store.asimilarity_search(unit(1.0), top_k=10)) == []
        run(body())

    def test_unreadable_embedding_is_err(self, run, store, fill):
        async def body():
            error_text(await store.aadd_chunks([self.chunk(5)], [object()]))
            await fill()
            error_text(await store.asimilarity_search(object(), top_k=1))
        run(body())

    def test_cancellation_passes_through(self, run, store, fill):
        async def body():
            await fill()
            task = asyncio.ensure_future(store.asimilarity_search(unit(1.0), top_k=1))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        run(body())
