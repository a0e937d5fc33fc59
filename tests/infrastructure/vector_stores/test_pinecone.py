"""PineconeVectorStore with the real pinecone client against our fake Pinecone server."""

import asyncio

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.pinecone import (PineconeVectorStore,
                                                          _PineconeIndexManager,
                                                          _build_pinecone_filter)
from store_kinds import fresh

FILTERS = [
    ("none", None, None),
    ("all empty", F(), None),
    ("one must is bare", F(must={"k": "v"}), {"k": {"$eq": "v"}}),
    ("one should stays an or", F(should={"k": "v"}), {"$or": [{"k": {"$eq": "v"}}]}),
    ("two must", F(must={"a": 1, "b": 2}), {"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": 2}}]}),
    ("all three", F(must={"a": 1}, must_not={"b": 2}, should={"c": 3, "d": 4}),
     {"$and": [{"a": {"$eq": 1}}, {"b": {"$ne": 2}},
               {"$or": [{"c": {"$eq": 3}}, {"d": {"$eq": 4}}]}]}),
]


@pytest.mark.parametrize("flt, doc", [c[1:] for c in FILTERS], ids=[c[0] for c in FILTERS])
def test_filter(flt, doc):
    assert _build_pinecone_filter(flt) == doc



@pytest.fixture
def server(pinecone_server):
    pinecone_server.requests.clear()
    return pinecone_server


@pytest.mark.client
def test_requests_records_and_matches(server):
    ns = fresh("ns")
    store = PineconeVectorStore(index_name="korvex", api_key="pk-1", namespace=ns,
                                collection="ignored", url="")
    chunks = [Chunk(id="a", content="alpha", document_id="d1", metadata={"content": "override",
                                                                         "n": 1}),
              Chunk(id="b", content="beta", document_id="d2")]

    async def main():
        assert (await store.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8]])).value == ["a", "b"]
        hits = (await store.asimilarity_search(embedding=[1.0, 0.0], top_k=5,
                                               metadata_filter=F())).value
        assert [(h.id, h.content, h.document_id, h.metadata) for h in hits] == [
            ("a", "override", "d1", {"n": 1}), ("b", "beta", "d2", {})]
        assert hits[1].score == pytest.approx(0.6)
        assert (await store.adelete([])).value is None
        assert (await store.adelete(["a"])).value is None
        left = (await store.asimilarity_search(embedding=[1.0, 0.0])).value
        assert [h.id for h in left] == ["b"]

    asyncio.run(main())
    bodies = {r.path: r.body for r in server.requests if r.method == "POST"}
    upsert = [r.body for r in server.requests if r.path == "/vectors/upsert"][0]
    assert upsert["namespace"] == ns
    assert upsert["vectors"][0] == {"id": "a", "values": [1.0, 0.0],
                                    "metadata": {"content": "override", "document_id": "d1",
                                                 "n": 1}}
    query = [r.body for r in server.requests if r.path == "/query"][0]
    assert query["namespace"] == ns and query["topK"] == 5 and query["includeMetadata"] is True
    assert "filter" not in query or query["filter"] is None
    assert bodies["/vectors/delete"]["namespace"] == ns


@pytest.mark.client
def test_one_handle_per_key_and_index_whatever_the_namespace(server, monkeypatch):
    import pinecone

    made = []
    real = pinecone.Pinecone

    def client(**kw):
        made.append(kw)
        return real(**kw)

    monkeypatch.setattr(pinecone, "Pinecone", client)
    key = fresh("pk")
    a = PineconeVectorStore("idx", key, namespace="one")
    b = PineconeVectorStore("idx", key, namespace="two")
    c = PineconeVectorStore("idx", key + "-other")
    assert a._index is b._index and a._index is not c._index
    assert made == [{"api_key": key}, {"api_key": key + "-other"}]
    assert (a._namespace, b._namespace, c._namespace) == ("one", "two", "")
    assert _PineconeIndexManager()._indexes[(key, "idx")] is a._index


@pytest.mark.client
def test_errors_are_err_without_the_key_and_the_store_goes_on(server):
    secret = "pk-" + fresh("secret")
    store = PineconeVectorStore("idx", secret, namespace=fresh("ns"))

    async def main():
        await store.aadd_chunks([Chunk(id="a", content="c", document_id="d")], [[1.0, 0.0]])
        bad = await store.aadd_chunks([Chunk(id="n", content="c", document_id="d",
                                             metadata={"x": None})], [[1.0, 0.0]])
        assert type(bad).__name__ == "Err" and "null" in str(bad.error)
        wrong = await store.asimilarity_search([1.0, 0.0, 0.0])
        assert type(wrong).__name__ == "Err" and "dimension" in str(wrong.error)
        for result in (bad, wrong):
            assert secret not in str(result.error)
        assert [h.id for h in (await store.asimilarity_search([1.0, 0.0])).value] == ["a"]

    asyncio.run(main())
    assert all(r.headers.get("Api-Key") in (None, secret) for r in server.requests)


from contracts.vector_store import VectorStoreContract  # noqa: E402


@pytest.mark.client
class TestPineconeContract(VectorStoreContract):
    registry_name = "pinecone"

    @pytest.fixture
    def store(self, make_store):
        return make_store("pinecone")

    def registry_options(self):
        return {"index_name": "korvex", "api_key": "pk-test", "collection": "c", "url": ""}
