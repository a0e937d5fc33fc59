"""What every database store does alike, run against each one over its real database (and the
in-memory store where it shares the behaviour): writing and reading chunks back, deleting,
refusing a write whose chunk and vector counts differ before anything is written, turning a
client's failure into Err, the install errors, and the registry entries."""

import asyncio
import sys
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.shared.errors import VectorStoreError
from korvex.shared.result import Err, Ok
from store_kinds import kinds

DATABASES = ("chroma", "milvus", "pgvector", "pinecone", "qdrant", "weaviate")


def uid(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"korvex-store-{name}"))


def chunks(*names, **metadata):
    return [Chunk(id=uid(n), content=f"text {n}", document_id=f"doc-{n}",
                  metadata={"name": n, **metadata}) for n in names]


async def contents(store, embedding=(1.0, 0.0, 0.0), top_k=10):
    result = await store.asimilarity_search(embedding=list(embedding), top_k=top_k)
    assert type(result) is Ok, result
    return [c.content for c in result.value]


@pytest.mark.parametrize("kind", kinds(*DATABASES))
def test_chunks_round_trip_nearest_first_and_delete(make_store, kind):
    store = make_store(kind)

    async def main():
        written = chunks("a", "b", "c")
        added = await store.aadd_chunks(written, [[0.0, 1.0, 0.0], [1.0, 0.1, 0.0],
                                                  [1.0, 0.5, 0.0]])
        assert added == Ok([c.id for c in written])
        result = await store.asimilarity_search(embedding=[1.0, 0.0, 0.0], top_k=2)
        hits = result.value
        assert [c.content for c in hits] == ["text b", "text c"]
        assert [c.id for c in hits] == [uid("b"), uid("c")]
        assert [c.document_id for c in hits] == ["doc-b", "doc-c"]
        assert hits[0].metadata == {"name": "b"}
        assert hits[0].score > hits[1].score
        assert await store.adelete([uid("b"), uid("zzz")]) == Ok(None)
        assert await contents(store) == ["text c", "text a"]

    asyncio.run(main())


@pytest.mark.parametrize("kind", kinds("in-memory", *DATABASES))
@pytest.mark.parametrize("n_chunks, n_vectors", [(3, 2), (1, 2), (0, 1), (2, 0)])
def test_unequal_chunks_and_vectors_are_refused_before_writing(make_store, kind, n_chunks,
                                                               n_vectors):
    store = make_store(kind)

    async def main():
        result = await store.aadd_chunks(chunks(*"abc"[:n_chunks]), [[1.0, 0.0, 0.0]] * n_vectors)
        assert type(result) is Err and type(result.error) is VectorStoreError
        assert str(result.error) == (f"aadd_chunks got {n_chunks} chunks and {n_vectors} "
                                     "embeddings; each chunk needs one.")
        if kind == "qdrant":  # made on the first write, which never came
            assert not await store._client.collection_exists(store._collection)
        else:
            assert await contents(store) == []

    asyncio.run(main())


@pytest.mark.parametrize("kind", kinds(*DATABASES))
def test_writing_nothing_gives_no_ids(make_store, kind):
    store = make_store(kind)
    assert asyncio.run(store.aadd_chunks([], [])) == Ok([])


@pytest.mark.parametrize("kind", kinds("chroma", "pgvector", "pinecone", "qdrant"))
def test_writing_an_id_again_replaces_the_chunk(make_store, kind):
    store = make_store(kind)

    async def main():
        await store.aadd_chunks(chunks("a"), [[1.0, 0.0, 0.0]])
        again = [Chunk(id=uid("a"), content="new", document_id="d2", metadata={"v": 2})]
        await store.aadd_chunks(again, [[0.0, 1.0, 0.0]])
        [hit] = (await store.asimilarity_search(embedding=[0.0, 1.0, 0.0])).value
        # Chroma's upsert merges the new metadata into the stored one
        kept = {"name": "a"} if kind == "chroma" else {}
        assert (hit.content, hit.document_id, hit.metadata) == ("new", "d2", {"v": 2, **kept})
        assert hit.score == pytest.approx(1.0)

    asyncio.run(main())


@pytest.mark.parametrize("kind", kinds(*DATABASES))
def test_a_failing_client_call_is_an_err_with_its_text(make_store, kind):
    store = make_store(kind)

    async def main():
        await store.aadd_chunks(chunks("a"), [[1.0, 0.0, 0.0]])
        # A query vector of another length is refused by every database (Weaviate's stand-in
        # scores any length, so it gets a filter object it cannot read instead).
        if kind == "weaviate":
            from korvex.domain.entities.query import MetadataFilter

            bad = MetadataFilter(must=object())
            result = await store.asimilarity_search(embedding=[1.0, 0.0, 0.0],
                                                    metadata_filter=bad)
        else:
            result = await store.asimilarity_search(embedding=[1.0, 0.0])
        assert type(result) is Err and type(result.error) is VectorStoreError
        assert str(result.error)
        # the store stays usable
        assert await contents(store) == ["text a"]

    asyncio.run(main())


# Each store's client library, the install message, and how the store meets its absence.
INSTALL = [
    ("ChromaVectorStore", "chromadb", "Install 'chromadb' to use ChromaVectorStore.",
     dict(collection="docs", path="/nonexistent/korvex-missing")),
    ("MilvusVectorStore", "pymilvus", "Install 'pymilvus' to use MilvusVectorStore.",
     dict(collection="docs", uri="http://127.0.0.1:1", token="t-missing")),
    ("PineconeVectorStore", "pinecone", "Install 'pinecone-client' to use PineconeVectorStore.",
     dict(index_name="idx", api_key="k-missing")),
    ("QdrantVectorStore", "qdrant_client", "Install 'qdrant-client' to use QdrantVectorStore.",
     dict(collection="docs", url="http://127.0.0.1:1", api_key="k-missing")),
    ("WeaviateVectorStore", "weaviate", "Install 'weaviate-client' to use WeaviateVectorStore.",
     dict(collection="Docs", url="http://127.0.0.1:1", api_key="k-missing")),
]


@pytest.mark.parametrize("cls, module, message, options", INSTALL, ids=[i[0] for i in INSTALL])
def test_a_missing_client_library_raises_the_install_error(monkeypatch, cls, module, message,
                                                           options):
    import korvex.infrastructure.vector_stores as vs

    monkeypatch.setitem(sys.modules, module, None)  # `import module` now fails
    with pytest.raises(ImportError) as raised:
        getattr(vs, cls)(**options)
    assert str(raised.value) == message
    assert isinstance(raised.value.__cause__, ImportError)
    # nothing was kept: a second construction tries the import again
    with pytest.raises(ImportError, match="^Install "):
        getattr(vs, cls)(**options)


def test_pgvector_without_asyncpg_builds_and_every_operation_is_the_install_err(monkeypatch):
    from korvex.infrastructure.vector_stores import PgVectorStore

    monkeypatch.setitem(sys.modules, "asyncpg", None)
    store = PgVectorStore(dsn="postgresql://u:pw@127.0.0.1:1/db", collection="default", url="")

    async def main():
        for call in (store.asimilarity_search([1.0]), store.aadd_chunks([], []),
                     store.adelete(["x"])):
            result = await call
            assert type(result) is Err
            assert str(result.error) == "Install 'asyncpg' to use PgVectorStore."

    asyncio.run(main())


def test_the_package_loads_the_stores_in_order_and_no_client_library():
    import subprocess

    code = (
        "import sys, korvex\n"
        "mods = [m.rsplit('.', 1)[1] for m in sys.modules\n"
        "        if m.startswith('korvex.infrastructure.vector_stores.')]\n"
        "print(mods)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('chromadb', 'pymilvus',\n"
        "      'asyncpg', 'pinecone', 'qdrant_client', 'weaviate')))\n"
        "from korvex.application.factories import VectorStoreFactory\n"
        "print(type(VectorStoreFactory.create('in-memory', collection='default', url='')).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["['in_memory', 'qdrant', 'chroma', 'pinecone', 'weaviate', 'milvus', "
                   "'pgvector']", "[]", "InMemoryVectorStore"]


@pytest.mark.parametrize("name, cls", [
    ("chroma", "ChromaVectorStore"), ("milvus", "MilvusVectorStore"), ("pgvector", "PgVectorStore"),
    ("pinecone", "PineconeVectorStore"), ("qdrant", "QdrantVectorStore"),
    ("weaviate", "WeaviateVectorStore")])
def test_each_store_is_registered_under_its_name(name, cls):
    import korvex.infrastructure.vector_stores as vs
    from korvex.domain.interfaces.vector_store import VectorStoreAdapter
    from korvex.shared.registry import AdapterRegistry

    store_cls = getattr(vs, cls)
    assert AdapterRegistry.vector_store().has(name)
    assert issubclass(store_cls, VectorStoreAdapter)
    assert store_cls.__abstractmethods__ == frozenset()
    assert store_cls.__module__ == f"korvex.infrastructure.vector_stores.{name}"


@pytest.mark.parametrize("cls, options", [
    ("ChromaVectorStore", {"url": ""}), ("MilvusVectorStore", {"url": ""}),
    ("PineconeVectorStore", {"collection": "default", "url": ""}),
    ("PineconeVectorStore", {"index_name": "idx"}), ("QdrantVectorStore", {"url": ""}),
    ("WeaviateVectorStore", {"url": ""})])
def test_a_store_without_its_required_arguments_fails_before_any_client_work(monkeypatch, cls,
                                                                            options):
    import korvex.infrastructure.vector_stores as vs

    for module in ("chromadb", "pymilvus", "pinecone", "qdrant_client", "weaviate"):
        monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(TypeError):
        getattr(vs, cls)(**options)


@pytest.mark.parametrize("cls, options", [
    ("ChromaVectorStore", {"collection": None}), ("ChromaVectorStore", {"collection": "c",
                                                                        "path": object()}),
    ("MilvusVectorStore", {"collection": 1}), ("MilvusVectorStore", {"collection": "c",
                                                                     "uri": None}),
    ("PineconeVectorStore", {"index_name": None, "api_key": "k"}),
    ("PineconeVectorStore", {"index_name": "i", "api_key": b"k"}),
    ("QdrantVectorStore", {"collection": None}), ("QdrantVectorStore", {"collection": "c",
                                                                        "url": 5}),
    ("WeaviateVectorStore", {"collection": None}), ("WeaviateVectorStore", {"collection": "c",
                                                                            "api_key": None}),
])
def test_settings_that_are_not_text_are_refused_before_any_client_work(tmp_path, monkeypatch,
                                                                       cls, options):
    import korvex.infrastructure.vector_stores as vs

    monkeypatch.chdir(tmp_path)  # a client that took the object would make files here
    with pytest.raises(TypeError, match="must be a str, not"):
        getattr(vs, cls)(**options)
    assert list(tmp_path.iterdir()) == []
