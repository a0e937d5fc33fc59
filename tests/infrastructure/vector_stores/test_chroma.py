"""ChromaVectorStore against chromadb's PersistentClient in a temporary directory."""

import asyncio
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.chroma import ChromaVectorStore, _ChromaClientManager

pytestmark = pytest.mark.client

WHERE = [
    ("none", None, None),
    ("all empty", F(), None),
    ("one must is bare", F(must={"a": "x"}), {"a": {"$eq": "x"}}),
    ("must and must_not", F(must={"a": "x"}, must_not={"b": "y"}),
     {"$and": [{"a": {"$eq": "x"}}, {"b": {"$ne": "y"}}]}),
    ("should alone", F(should={"a": "x", "b": "y"}),
     {"$or": [{"a": {"$eq": "x"}}, {"b": {"$eq": "y"}}]}),
    ("one should is bare", F(should={"a": "x"}), {"a": {"$eq": "x"}}),
    ("order: must, must_not, the or group",
     F(should={"b": "y", "c": "z"}, must_not={"d": 1}, must={"a": "x"}),
     {"$and": [{"a": {"$eq": "x"}}, {"d": {"$ne": 1}},
               {"$or": [{"b": {"$eq": "y"}}, {"c": {"$eq": "z"}}]}]}),
    ("values keep their type", F(must={"n": 3, "f": True, "r": 0.5}),
     {"$and": [{"n": {"$eq": 3}}, {"f": {"$eq": True}}, {"r": {"$eq": 0.5}}]}),
]


@pytest.fixture
def store(tmp_path):
    return ChromaVectorStore(collection="docs", path=str(tmp_path))


@pytest.mark.parametrize("flt, where", [c[1:] for c in WHERE], ids=[c[0] for c in WHERE])
def test_filter_translation(store, flt, where):
    assert store._build_chroma_filter(flt) == where
    if where is not None:  # Chroma itself takes every clause made here
        store._collection.query(query_embeddings=[[1.0, 0.0]], n_results=1, where=where)


def test_one_client_per_path_text(tmp_path, monkeypatch):
    made = []
    import chromadb

    real = chromadb.PersistentClient
    monkeypatch.setattr(chromadb, "PersistentClient", lambda **kw: made.append(kw) or real(**kw))
    path = str(tmp_path / "db")
    a = ChromaVectorStore(collection="one", path=path, url="ignored", other=1)
    b = ChromaVectorStore(collection="two", path=path)
    monkeypatch.chdir(tmp_path)
    c = ChromaVectorStore(collection="one", path="./db")
    assert made == [{"path": path}, {"path": "./db"}]
    clients = _ChromaClientManager()._clients
    assert clients[path] is not clients["./db"] and _ChromaClientManager() is _ChromaClientManager()
    assert a._collection.name == "one" and b._collection.name == "two"
    assert c._collection.name == "one"


def test_records_and_hits(store):
    ids = [str(uuid.uuid4()) for _ in range(3)]
    chunks = [
        Chunk(id=ids[0], content="own id", document_id="d1",
              metadata={"document_id": "from-meta", "k": "v"}),
        Chunk(id=ids[1], content="plain", document_id="d2", metadata={"n": 1, "f": 2.5}),
    ]

    async def main():
        assert (await store.aadd_chunks(chunks, [[1.0, 0.0], [0.6, 0.8]])).value == ids[:2]
        got = store._collection.get(ids=ids[:2], include=["metadatas", "documents"])
        metas = dict(zip(got["ids"], got["metadatas"]))
        assert metas[ids[0]] == {"document_id": "from-meta", "k": "v"}
        assert metas[ids[1]] == {"document_id": "d2", "n": 1, "f": 2.5}
        hits = (await store.asimilarity_search(embedding=[1.0, 0.0], top_k=5)).value
        assert [(h.id, h.content, h.document_id, h.metadata) for h in hits] == [
            (ids[0], "own id", "from-meta", {"k": "v"}),
            (ids[1], "plain", "d2", {"n": 1, "f": 2.5})]
        # Chroma's default space is squared L2: the score is 1 - distance, whatever the space
        assert hits[0].score == pytest.approx(1.0)
        assert hits[1].score == pytest.approx(1.0 - 0.8)
        store._collection.add(ids=[ids[2]], embeddings=[[0.0, 1.0]], documents=["bare"],
                              metadatas=[{"x": 1}])
        far = (await store.asimilarity_search(embedding=[-1.0, 0.0], top_k=1)).value
        assert far[0].id == ids[2] and far[0].document_id == "" and far[0].score == pytest.approx(-1.0)

    asyncio.run(main())


def test_failures_come_back_as_err(store):
    async def main():
        result = await store.asimilarity_search(embedding=[1.0], top_k=0)
        assert type(result).__name__ == "Err" and str(result.error)
        bad = await store.aadd_chunks([Chunk(id="x", content="c", document_id="d",
                                             metadata={"nested": {"no": "dicts"}})], [[1.0]])
        assert type(bad).__name__ == "Err"
        assert (await store.adelete(["not-there"])).value is None

    asyncio.run(main())


from contracts.vector_store import VectorStoreContract  # noqa: E402


class TestChromaContract(VectorStoreContract):
    registry_name = "chroma"

    @pytest.fixture
    def store(self, make_store):
        return make_store("chroma")

    def registry_options(self):
        return {"collection": "contract", "path": self._path}

    @pytest.fixture(autouse=True)
    def _registry_path(self, tmp_path):
        self._path = str(tmp_path / "registry")
