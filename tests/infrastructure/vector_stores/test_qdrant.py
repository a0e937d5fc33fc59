"""QdrantVectorStore against qdrant-client's AsyncQdrantClient in local (in-process) mode."""

import asyncio
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.qdrant import QdrantVectorStore, _QdrantClientManager
from store_kinds import fresh

pytestmark = pytest.mark.client


def memory_store(**options):
    return QdrantVectorStore(fresh("c"), url=":memory:", api_key=fresh("k"), **options)


def test_filter_model():
    from qdrant_client.models import FieldCondition, Filter, MatchValue

    store = memory_store()
    assert store._build_qdrant_filter(None) is None
    assert store._build_qdrant_filter(F()) is None
    built = store._build_qdrant_filter(F(should={"a": "x", "b": 2}))
    assert built == Filter(must=None, must_not=None, should=[
        FieldCondition(key="a", match=MatchValue(value="x")),
        FieldCondition(key="b", match=MatchValue(value=2))])
    built = store._build_qdrant_filter(F(must={"a": True}, must_not={"b": "y"}))
    assert built.must == [FieldCondition(key="a", match=MatchValue(value=True))]
    assert built.should is None and len(built.must_not) == 1


@pytest.mark.parametrize("distance, kind", [("cosine", "Cosine"), ("DOT", "Dot"),
                                            ("Euclid", "Euclid"), ("manhattan", "Manhattan"),
                                            ("l2", "Cosine"), ("", "Cosine")])
@pytest.mark.parametrize("vector_size, size", [(0, 3), (5, 5)])
def test_the_first_write_makes_the_collection(distance, kind, vector_size, size):
    store = memory_store(distance=distance, vector_size=vector_size)
    assert store._distance == distance.lower() and store._ensured is False

    async def main():
        client = store._client
        assert not await client.collection_exists(store._collection)
        # nothing to write: no call, no collection
        assert (await store.aadd_chunks([], [])).value == []
        assert not await client.collection_exists(store._collection)
        if vector_size:
            return
        ids = [str(uuid.uuid4())]
        chunk = Chunk(id=ids[0], content="c", document_id="d", metadata={"content": "mine"})
        assert (await store.aadd_chunks([chunk], [[1.0, 0.0, 0.0]])).value == ids
        info = await client.get_collection(store._collection)
        assert (info.config.params.vectors.size, info.config.params.vectors.distance.value) == (
            size, kind)
        assert store._ensured is True
        [hit] = (await store.asimilarity_search([1.0, 0.0, 0.0])).value
        assert (hit.content, hit.metadata) == ("mine", {})

    asyncio.run(main())


def test_a_configured_size_wins_over_the_first_vector():
    store = memory_store(vector_size=4)

    async def main():
        await store._ensure_collection(3)
        info = await store._client.get_collection(store._collection)
        assert info.config.params.vectors.size == 4

    asyncio.run(main())


def test_endpoint_and_key_from_arguments_environment_and_default(monkeypatch):
    import qdrant_client

    made = []

    class Client:
        def __init__(self, **kw):
            made.append(kw)

    monkeypatch.setattr(qdrant_client, "AsyncQdrantClient", Client)
    monkeypatch.delenv("QDRANT_URL", raising=False)
    monkeypatch.delenv("QDRANT_API_KEY", raising=False)
    key = fresh("key")
    a = QdrantVectorStore("c", api_key=key)
    b = QdrantVectorStore(collection="other", url="", api_key=key, url_ignored=1)
    assert a._client is b._client
    assert made == [{"url": "http://localhost:6333", "api_key": key}]
    monkeypatch.setenv("QDRANT_URL", "")
    monkeypatch.setenv("QDRANT_API_KEY", key + "-env")
    QdrantVectorStore("c")
    assert made[-1] == {"url": "", "api_key": key + "-env"}
    QdrantVectorStore("c", url="http://127.0.0.1:1", api_key="")
    assert made[-1] == {"url": "http://127.0.0.1:1", "api_key": key + "-env"}
    monkeypatch.delenv("QDRANT_API_KEY")
    QdrantVectorStore("c", url="http://127.0.0.1:2")
    assert made[-1] == {"url": "http://127.0.0.1:2", "api_key": None}
    assert _QdrantClientManager()._clients[("http://127.0.0.1:2", "")] is not None
    monkeypatch.setenv("QDRANT_URL", ":memory:")
    QdrantVectorStore("c", api_key=key)
    assert made[-1] == {"location": ":memory:"}


def test_a_non_text_distance_fails_after_the_client_is_kept():
    key = fresh("k")
    with pytest.raises(AttributeError):
        QdrantVectorStore("c", url=":memory:", api_key=key, distance=3)
    assert (":memory:", key) in _QdrantClientManager()._clients


def test_a_failing_existence_check_writes_nothing_and_is_tried_again():
    store = memory_store()
    calls = []
    client = store._client
    real = client.collection_exists

    async def flaky(name):
        calls.append(name)
        if len(calls) == 1:
            raise RuntimeError("server unavailable")
        return await real(name)

    client.collection_exists = flaky
    try:
        chunk = Chunk(id=str(uuid.uuid4()), content="c", document_id="d")

        async def main():
            first = await store.aadd_chunks([chunk], [[1.0, 0.0]])
            assert type(first).__name__ == "Err" and str(first.error) == "server unavailable"
            assert store._ensured is False
            assert (await store.aadd_chunks([chunk], [[1.0, 0.0]])).value == [chunk.id]

        asyncio.run(main())
    finally:
        del client.collection_exists
    assert len(calls) == 2


def test_a_search_never_makes_the_collection():
    store = memory_store()
    result = asyncio.run(store.asimilarity_search([1.0, 0.0]))
    assert type(result).__name__ == "Err"
    assert not asyncio.run(store._client.collection_exists(store._collection))


from contracts.vector_store import DIM, VectorStoreContract  # noqa: E402


class TestQdrantContract(VectorStoreContract):
    registry_name = "qdrant"

    @pytest.fixture
    def store(self, make_store):
        # A search never makes the collection: make it as a first write would.
        store = make_store("qdrant")
        asyncio.run(store._ensure_collection(DIM))
        return store

    def registry_options(self):
        return {"collection": "contract", "url": ":memory:"}
