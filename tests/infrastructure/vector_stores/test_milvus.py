"""MilvusVectorStore against milvus-lite (pymilvus[milvus-lite]) on a temporary path."""

import asyncio
import json
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.milvus import (MilvusVectorStore, _MilvusClientManager,
                                                        _build_milvus_expr)

EXPR = [
    ("none", None, ""),
    ("all empty", F(), ""),
    ("two must, must_not, two should", F(must={"a": "x", "n": 2}, must_not={"b": "y"},
                                          should={"c": 1, "d": True}),
     'a == "x" && n == 2 && b != "y" && (c == 1 || d == True)'),
    ("one should in parentheses", F(should={"a": "x"}), '(a == "x")'),
    ("booleans, integers, floats", F(must={"t": True, "f": False, "i": -7, "r": 0.1, "w": 2.0}),
     "t == True && f == False && i == -7 && r == 0.1 && w == 2.0"),
    ("quotes and backslashes stay inside the text", F(must={"q": 'say "hi" \\ bye'}),
     'q == "say \\"hi\\" \\\\ bye"'),
]


@pytest.mark.parametrize("flt, expr", [c[1:] for c in EXPR], ids=[c[0] for c in EXPR])
def test_expression(flt, expr):
    assert _build_milvus_expr(flt) == expr


@pytest.mark.parametrize("flt", [
    F(must={"a b": 1}), F(must={"a==1 || b": 1}), F(should={"1abc": 1}), F(must_not={"": 1}),
    F(must={"k": None}), F(must={"k": float("nan")}), F(must={"k": float("inf")}),
    F(must={"k": [1, 2]}), F(must={"k": {"x": 1}}),
], ids=["space", "operator", "leading digit", "empty", "null", "nan", "inf", "list", "dict"])
def test_a_key_or_value_without_an_expression_form_is_refused(flt):
    with pytest.raises(Exception):
        _build_milvus_expr(flt)


@pytest.fixture
def db_uri(tmp_path):
    return str(tmp_path / "k.db")


@pytest.mark.client
def test_collection_ids_are_text_and_metadata_is_matched_as_fields(db_uri):
    store = MilvusVectorStore(collection="docs", uri=db_uri, dim=2, url="ignored")
    ids = [str(uuid.uuid4()) for _ in range(2)]
    chunks = [Chunk(id=ids[0], content="é text", document_id="d1",
                    metadata={"lang": "en", "n": 1, "bad key": "kept in json", "id": "not-mine"}),
              Chunk(id=ids[1], content="other", document_id="d2", metadata={"lang": "de"})]

    async def main():
        assert (await store.aadd_chunks(chunks, [[1.0, 0.0], [0.0, 1.0]])).value == ids
        rows = store._client.query("docs", filter=f'id == "{ids[0]}"',
                                   output_fields=["metadata_json", "lang", "n", "content"])
        assert json.loads(rows[0]["metadata_json"]) == chunks[0].metadata
        assert rows[0]["metadata_json"] == json.dumps(chunks[0].metadata)
        assert (rows[0]["lang"], rows[0]["n"]) == ("en", 1)
        hits = (await store.asimilarity_search(embedding=[1.0, 0.0], top_k=5,
                                               metadata_filter=F(must={"lang": "en"}))).value
        assert [(h.id, h.content, h.document_id, h.metadata) for h in hits] == [
            (ids[0], "é text", "d1", chunks[0].metadata)]
        assert hits[0].score == pytest.approx(1.0)  # COSINE: the distance is a similarity
        bad = await store.asimilarity_search(embedding=[1.0, 0.0],
                                             metadata_filter=F(must={"bad key": "x"}))
        assert type(bad).__name__ == "Err" and "bad key" in str(bad.error)
        # a second insert of an id: milvus-lite keeps one row per primary key
        assert (await store.aadd_chunks(chunks[:1], [[1.0, 0.0]])).value == ids[:1]
        assert (await store.adelete([ids[0], "never-stored"])).value is None
        assert [h.id for h in (await store.asimilarity_search(embedding=[1.0, 0.0])).value] == [
            ids[1]]

    asyncio.run(main())


@pytest.mark.client
def test_metadata_without_a_json_form_writes_nothing(db_uri):
    store = MilvusVectorStore(collection="docs", uri=db_uri, dim=2)
    ok = Chunk(id="a", content="a", document_id="d")
    bad = Chunk(id="b", content="b", document_id="d", metadata={"x": object()})

    async def main():
        result = await store.aadd_chunks([ok, bad], [[1.0, 0.0], [0.0, 1.0]])
        assert type(result).__name__ == "Err"
        assert (await store.asimilarity_search(embedding=[1.0, 0.0])).value == []

    asyncio.run(main())


@pytest.mark.client
def test_clients_are_shared_per_uri_and_token_and_collections_kept(db_uri, monkeypatch):
    import pymilvus

    made = []
    real = pymilvus.MilvusClient

    def client(**kw):
        made.append(kw)
        return real(**kw)

    monkeypatch.setattr(pymilvus, "MilvusClient", client)
    a = MilvusVectorStore(collection="one", uri=db_uri, dim=2)
    b = MilvusVectorStore(collection="two", uri=db_uri, dim=2)
    assert made == [{"uri": db_uri}] and a._client is b._client
    assert _MilvusClientManager()._clients[(db_uri, "")] is a._client
    assert (a._collection, a._dim) == ("one", 2)
    # an existing collection is used unchanged, whatever `dim` says
    again = MilvusVectorStore(collection="one", uri=db_uri, dim=7)
    assert again._client.describe_collection("one")["fields"][1]["params"]["dim"] == 2


@pytest.mark.client
def test_a_refused_filter_is_an_err_without_a_search(db_uri, monkeypatch):
    store = MilvusVectorStore(collection="docs", uri=db_uri, dim=2)
    calls = []
    monkeypatch.setattr(store._client, "search", lambda **kw: calls.append(kw))
    result = asyncio.run(store.asimilarity_search([1.0, 0.0], metadata_filter=F(must={"a b": 1})))
    assert type(result).__name__ == "Err" and calls == []
    result = asyncio.run(store.asimilarity_search([1.0, 0.0], metadata_filter=F(must={"k": None})))
    assert str(result.error) == ("Milvus filter value for 'k' must be text, a boolean, an integer "
                                 "or a finite number, not None") and calls == []
    asyncio.run(store.asimilarity_search([1.0, 0.0], top_k=3, metadata_filter=F()))
    assert calls == [{"collection_name": "docs", "data": [[1.0, 0.0]], "limit": 3,
                      "output_fields": ["content", "document_id", "metadata_json"]}]


def test_the_exit_hook_closes_every_client_despite_errors():
    manager = _MilvusClientManager()

    class Flaky:
        closed = 0

        def close(self):
            Flaky.closed += 1
            raise RuntimeError("already closed")

    manager._clients[("flaky", "")] = Flaky()
    manager._clients[("flaky2", "")] = Flaky()
    manager._close_all()
    assert Flaky.closed == 2
    del manager._clients[("flaky", "")], manager._clients[("flaky2", "")]


from contracts.vector_store import VectorStoreContract  # noqa: E402


@pytest.mark.client
class TestMilvusContract(VectorStoreContract):
    registry_name = "milvus"

    @pytest.fixture
    def store(self, make_store, tmp_path):
        self._uri = str(tmp_path / "registry.db")
        return make_store("milvus", dim=4)

    def registry_options(self):
        return {"collection": "contract", "uri": self._uri, "dim": 4}
