"""Deterministic in-process adapters registered under test-only names, with a shared call log."""
from korvex.domain.entities import Chunk
from korvex.domain.interfaces import BaseEmbedder, BaseLLMProvider, BaseReranker
from korvex.domain.interfaces import VectorStoreAdapter
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Ok

LOG = []
"""(event, detail) pairs: constructions ("new <kind>", options) and port calls."""

NAMES = {"llm": "test-llm", "embedder": "test-embedder", "store": "test-store",
         "reranker": "test-reranker"}


def question_of(messages):
    return messages[-1]["content"].rsplit("Question: ", 1)[-1]


class FakeLLM(BaseLLMProvider):
    def __init__(self, **options):
        LOG.append(("new llm", options))
        self.options = options
        self.calls = []

    async def ainvoke(self, messages, **options):
        self.calls.append(messages)
        LOG.append(("generate", question_of(messages)))
        return Ok("answer to " + question_of(messages))

    async def astream(self, messages, **options):
        for word in ("answer", "to", question_of(messages)):
            yield word + " "


class FakeEmbedder(BaseEmbedder):
    def __init__(self, **options):
        LOG.append(("new embedder", options))
        self.options = options

    async def embed_query(self, text):
        return Ok([float(len(text)), 1.0])

    async def embed_documents(self, texts):
        return Ok([[float(len(t)), 1.0] for t in texts])


class FakeStore(VectorStoreAdapter):
    def __init__(self, **options):
        LOG.append(("new store", options))
        self.options = options

    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        LOG.append(("retrieve", top_k))
        return Ok([Chunk(id=f"c{i}", content=f"fact {i}", document_id="d", score=0.9 - i / 10)
                   for i in range(3)])

    async def aadd_chunks(self, chunks, embeddings):
        return Ok([c.id for c in chunks])

    async def adelete(self, ids):
        return Ok(None)


class FakeReranker(BaseReranker):
    def __init__(self, **options):
        LOG.append(("new reranker", options))
        self.options = options

    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        LOG.append(("rerank", (top_n, score_threshold)))
        return Ok(list(reversed(chunks))[:top_n])


def register():
    AdapterRegistry.llm().register(NAMES["llm"], FakeLLM)
    AdapterRegistry.embedder().register(NAMES["embedder"], FakeEmbedder)
    AdapterRegistry.vector_store().register(NAMES["store"], FakeStore)
    AdapterRegistry.reranker().register(NAMES["reranker"], FakeReranker)
