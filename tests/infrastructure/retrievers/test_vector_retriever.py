"""VectorRetriever: embed, search, pass the store's answer on; Err results re-labelled."""

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter
from korvex.domain.interfaces.embedder import BaseEmbedder
from korvex.domain.interfaces.retriever import BaseRetriever
from korvex.domain.interfaces.vector_store import VectorStoreAdapter
from korvex.infrastructure.retrievers import vector_retriever
from korvex.infrastructure.retrievers.vector_retriever import VectorRetriever
from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from korvex.shared.errors import EmbeddingError, RetrievalError, VectorStoreError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok


class Embedder(BaseEmbedder):
    def __init__(self, outcome):
        self.outcome = outcome
        self.calls = []

    async def embed_query(self, text, /):
        self.calls.append(text)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    async def embed_documents(self, texts):
        raise AssertionError("not used")


class Store(VectorStoreAdapter):
    def __init__(self, outcome):
        self.outcome = outcome
        self.calls = []

    async def asimilarity_search(self, *, embedding, top_k, metadata_filter):
        self.calls.append((embedding, top_k, metadata_filter))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    async def aadd_chunks(self, chunks, embeddings):
        raise AssertionError("not used")

    async def adelete(self, ids):
        raise AssertionError("not used")


def chunks(*scores):
    return [Chunk(id=str(i), content="", document_id="d", score=s) for i, s in enumerate(scores)]


def retrieval_error(result):
    assert type(result) is Err and type(result.error) is RetrievalError
    return str(result.error)


def test_surface():
    assert vector_retriever.__all__ == ["VectorRetriever"]
    assert issubclass(VectorRetriever, BaseRetriever)
    assert VectorRetriever.__doc__ == (
        "Retrieves chunks via dense vector search.\n\n"
        "SRP: embed query + similarity search. Does NOT rerank.\n"
        "Pattern: Facade over embedder + vector store."
    )
    e, s = Embedder(Ok([1.0])), Store(Ok([]))
    r = VectorRetriever(embedder=e, store=s)
    assert r._embedder is e and r._store is s
    assert "vector" not in AdapterRegistry.retriever().names()
    with pytest.raises(TypeError):
        VectorRetriever(e)


def test_passes_the_store_list_on_unchanged(run):
    vector = [0.5, 0.25]
    found = chunks(0.1, 0.9, 0.5, 0.3)  # more than top_k, not sorted
    e, s = Embedder(Ok(vector)), Store(Ok(found))
    f = MetadataFilter(must={"a": 1})
    result = run(VectorRetriever(e, s).aretrieve(query="what", top_k=2, metadata_filter=f))
    assert type(result) is Ok and result.value is found
    assert [c.score for c in result.value] == [0.1, 0.9, 0.5, 0.3]
    assert e.calls == ["what"]
    ((embedding, top_k, mf),) = s.calls
    assert embedding is vector and top_k == 2 and mf is f


@pytest.mark.parametrize("top_k", [0, -1, 20, 10**30])
def test_arguments_reach_the_store_unchecked(run, top_k):
    e, s = Embedder(Ok([1.0])), Store(Ok([]))
    assert run(VectorRetriever(e, s).aretrieve("", top_k=top_k)) == Ok([])
    assert e.calls == [""] and s.calls == [([1.0], top_k, None)]


def test_defaults(run):
    s = Store(Ok([]))
    run(VectorRetriever(Embedder(Ok([1.0])), s).aretrieve("q"))
    assert s.calls == [([1.0], 20, None)]


@pytest.mark.parametrize("message", ["boom", "", "two words", "lone \ud800 surrogate"])
def test_embedder_err(run, message):
    s = Store(Ok([]))
    r = run(VectorRetriever(Embedder(Err(EmbeddingError(message))), s).aretrieve("q"))
    assert retrieval_error(r) == "Embedding failed: " + message
    assert s.calls == []


@pytest.mark.parametrize("message", ["down", "", "\udfff"])
def test_store_err(run, message):
    r = run(VectorRetriever(Embedder(Ok([1.0])), Store(Err(VectorStoreError(message)))).aretrieve("q"))
    assert retrieval_error(r) == "Vector search failed: " + message


def test_exceptions_pass_unchanged(run):
    boom = RuntimeError("embedder broke")
    s = Store(Ok([]))
    with pytest.raises(RuntimeError) as info:
        run(VectorRetriever(Embedder(boom), s).aretrieve("q"))
    assert info.value is boom and s.calls == []
    boom = ValueError("store broke")
    with pytest.raises(ValueError) as info:
        run(VectorRetriever(Embedder(Ok([1.0])), Store(boom)).aretrieve("q"))
    assert info.value is boom


def test_duck_typed_collaborators_and_the_native_store(run):
    class Plain:
        async def embed_query(self, text):
            return Ok([1.0, 0.0] if text == "x" else [0.0, 1.0])

    store = InMemoryVectorStore()
    run(store.aadd_chunks(chunks(0.0, 0.0), [[0.0, 1.0], [1.0, 0.0]]))
    r = VectorRetriever(Plain(), store)
    assert [(c.id, c.score) for c in run(r.aretrieve("x", top_k=1)).value] == [("1", 1.0)]
    assert [c.id for c in run(r.aretrieve("y")).value] == ["0", "1"]
    bad = run(r.aretrieve("x", top_k="2"))
    assert retrieval_error(bad) == (
        "Vector search failed: slice indices must be integers or None or have an __index__ method")
