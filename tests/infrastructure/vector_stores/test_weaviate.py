"""WeaviateVectorStore with the real weaviate client library (its filter and query classes) and
the in-memory stand-in for a connected client, which `weaviate.connect_to_custom` hands out."""

import asyncio
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.weaviate import (WeaviateVectorStore,
                                                          _WeaviateClientManager,
                                                          _build_weaviate_filter)
from store_kinds import fresh

WHERE = [
    ("none", None, None),
    ("all empty", F(), None),
    ("one must_not is bare", F(must_not={"k": "v"}),
     {"path": ["k"], "operator": "NotEqual", "valueText": "v"}),
    ("must integer and two should", F(must={"n": 3}, should={"a": "x", "b": True}),
     {"operator": "And", "operands": [
         {"path": ["n"], "operator": "Equal", "valueText": "3"},
         {"operator": "Or", "operands": [
             {"path": ["a"], "operator": "Equal", "valueText": "x"},
             {"path": ["b"], "operator": "Equal", "valueText": "True"}]}]}),
    ("one should stays an or", F(should={"a": "x"}),
     {"operator": "Or", "operands": [{"path": ["a"], "operator": "Equal", "valueText": "x"}]}),
]


@pytest.mark.parametrize("flt, where", [c[1:] for c in WHERE], ids=[c[0] for c in WHERE])
def test_graphql_where_form(flt, where):
    assert _build_weaviate_filter(flt) == where


CONNECT = [
    ("https://cluster.example.org", "key-123456", dict(http_host="cluster.example.org",
                                                       http_port=443, http_secure=True,
                                                       grpc_host="cluster.example.org",
                                                       grpc_port=50051, grpc_secure=True)),
    ("http://Weaviate.Local:9090/some/path?x=1", "", dict(http_host="weaviate.local",
                                                          http_port=9090, http_secure=False,
                                                          grpc_host="weaviate.local",
                                                          grpc_port=50051, grpc_secure=False)),
    ("", "", dict(http_host="localhost", http_port=80, http_secure=False, grpc_host="localhost",
                  grpc_port=50051, grpc_secure=False)),
    (None, "", dict(http_host="localhost", http_port=8080, http_secure=False,
                    grpc_host="localhost", grpc_port=50051, grpc_secure=False)),
]


@pytest.mark.client
@pytest.mark.parametrize("url, key, expected", CONNECT, ids=["https", "http path", "empty",
                                                              "default"])
def test_connection_settings_from_the_url(weaviate_clients, url, key, expected):
    import weaviate.auth

    # the manager keeps clients for the process: forget this URL's client first
    _WeaviateClientManager()._clients.pop((url or "http://localhost:8080", key), None)
    store = WeaviateVectorStore("Docs", **({} if url is None else {"url": url}), api_key=key,
                                collection_extra="ignored")
    client = weaviate_clients[-1]
    assert store._client is client and store._collection_name == "Docs"
    auth = client.connect_kwargs.pop("auth_credentials")
    assert client.connect_kwargs == expected
    assert list(client.connect_kwargs) == list(expected)
    if key:
        assert auth == weaviate.auth.AuthApiKey(key)
    else:
        assert auth is None


@pytest.mark.client
def test_one_client_per_url_and_key(weaviate_clients):
    url = f"http://{fresh('host')}:8080"
    a = WeaviateVectorStore("One", url=url)
    b = WeaviateVectorStore("Two", url=url)
    c = WeaviateVectorStore("One", url=url + "/")
    d = WeaviateVectorStore("One", url=url, api_key="other-key")
    assert a._client is b._client
    assert len({id(a._client), id(c._client), id(d._client)}) == 3


def tree(flt):
    """A Weaviate filter object as plain tuples, for comparing."""
    if hasattr(flt, "filters"):
        return (type(flt).__name__, [tree(f) for f in flt.filters])
    return (flt.target, flt.operator.value, flt.value)


@pytest.mark.client
def test_search_sends_client_filter_objects_and_scores_by_distance(weaviate_clients):
    from weaviate.classes.query import Filter, MetadataQuery

    store = WeaviateVectorStore("Chunks", url=f"http://{fresh('w')}:8080")
    client = store._client
    ids = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [Chunk(id=ids[0], content="a", document_id="d1", metadata={"n": 3, "lang": "en"}),
              Chunk(id=ids[1], content="b", document_id="d2", metadata={"content": "own"}),
              Chunk(id=ids[2], content="c", document_id="d3", metadata={"n": 4})]

    async def main():
        assert (await store.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8], [0.0, 1.0]])).value == ids
        hits = (await store.asimilarity_search([1.0, 0.0], top_k=2)).value
        assert [(h.id, h.content, h.document_id, h.metadata) for h in hits] == [
            (ids[0], "a", "d1", {"n": 3, "lang": "en"}), (ids[1], "own", "d2", {})]
        assert [h.score for h in hits] == pytest.approx([1.0, 0.6])
        assert "filters" not in client.calls[-1][2]
        await store.asimilarity_search([1.0, 0.0], metadata_filter=F())
        assert client.calls[-1][2]["filters"] is None
        hits = (await store.asimilarity_search([1.0, 0.0], metadata_filter=F(
            must={"n": 3}, should={"lang": "en", "x": None}))).value
        assert [h.id for h in hits] == [ids[0]]
        sent = client.calls[-1][2]
        assert list(sent) == ["near_vector", "limit", "return_metadata", "filters"]
        assert sent["return_metadata"] == MetadataQuery(score=True, distance=True)
        expected = Filter.all_of([Filter.by_property("n").equal(3), Filter.any_of(
            [Filter.by_property("lang").equal("en"), Filter.by_property("x").is_none(True)])])
        assert tree(sent["filters"]) == tree(expected)
        assert (await store.adelete([ids[0], str(uuid.uuid4())])).value is None
        assert [h.id for h in (await store.asimilarity_search([1.0, 0.0])).value] == ids[1:]

    asyncio.run(main())


@pytest.mark.client
def test_a_reply_score_wins_and_a_hit_without_either_scores_zero(weaviate_clients):
    from servers.weaviate_standin import Hit, Metadata, Reply

    store = WeaviateVectorStore("Scored", url=f"http://{fresh('w')}:8080")
    u = uuid.uuid4()

    async def reply(**kwargs):
        return Reply([Hit(u, {"document_id": "d"}, Metadata(score=0.25, distance=0.9)),
                      Hit(u, {}, Metadata())])

    store._client.collections.get("Scored").query.near_vector = reply
    hits = asyncio.run(store.asimilarity_search([1.0])).value
    assert [(h.id, h.content, h.document_id, h.score) for h in hits] == [
        (str(u), "", "d", 0.25), (str(u), "", "", 0.0)]


@pytest.mark.client
def test_a_failing_insert_keeps_the_earlier_ones_and_gives_err(weaviate_clients):
    store = WeaviateVectorStore("Failing", url=f"http://{fresh('w')}:8080")
    store._client.fail_insert_at = 1
    chunks = [Chunk(id=str(uuid.uuid4()), content=n, document_id="d") for n in "abc"]

    async def main():
        result = await store.aadd_chunks(chunks, [[1.0], [1.0], [1.0]])
        assert type(result).__name__ == "Err"
        assert str(result.error) == "insert refused by the stand-in"
        assert [h.content for h in (await store.asimilarity_search([1.0])).value] == ["a"]
        assert (await store.aadd_chunks([], [])).value == []
        assert store._client.calls[-1][0] == "collections.get"

    asyncio.run(main())


def test_the_exit_hook_closes_every_client_despite_errors():
    manager = _WeaviateClientManager()
    closed = []

    class Client:
        def __init__(self, fail):
            self.fail = fail

        def close(self):
            closed.append(self)
            if self.fail:
                raise RuntimeError("gone")

    a, b = Client(True), Client(False)
    manager._clients[("exit-a", "")] = a
    manager._clients[("exit-b", "")] = b
    try:
        manager._close_all()
    finally:
        del manager._clients[("exit-a", "")], manager._clients[("exit-b", "")]
    assert closed[-2:] == [a, b]


from contracts.vector_store import VectorStoreContract, unit, value  # noqa: E402


@pytest.mark.client
class TestWeaviateContract(VectorStoreContract):
    registry_name = "weaviate"

    @pytest.fixture
    def store(self, make_store):
        return make_store("weaviate")

    def registry_options(self):
        return {"collection": "Contract", "url": "http://contract:8080"}

    def test_same_id_added_again(self, run, store):
        # Weaviate inserts: an object whose uuid is stored is refused, the first one stays.
        async def body():
            await store.aadd_chunks([self.chunk(0, "old")], [unit(1.0)])
            again = await store.aadd_chunks([self.chunk(0, "new")], [unit(1.0)])
            assert type(again).__name__ == "Err" and "already exists" in str(again.error)
            hits = value(await store.asimilarity_search(unit(1.0), top_k=10))
            assert [h.content for h in hits] == ["old"]
        run(body())
