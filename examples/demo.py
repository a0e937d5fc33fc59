"""End-to-end korvex demo: index a few documents, then answer questions with RAG.quickstart.

The embedder and the LLM below are small deterministic stand-ins defined here, so the demo runs
offline and prints the same output every time; swap in real adapters by name ("openai", ...)
once their client libraries and keys are at hand.
"""
import asyncio
import math
import re
import zlib

from korvex import RAG
from korvex.application import ChunkerFactory, Indexer, VectorStoreFactory
from korvex.domain.entities import Document, MetadataFilter, Query
from korvex.domain.interfaces import BaseEmbedder, BaseLLMProvider
from korvex.shared.errors import GenerationError
from korvex.shared.result import Err, Ok

DOCUMENTS = [
    Document(id="tea", content="Green tea is steeped at 80 degrees for two minutes. "
             "Black tea takes boiling water and four minutes.", metadata={"topic": "drinks"}),
    Document(id="bread", content="Sourdough bread rises overnight in a cool kitchen. "
             "It bakes at 240 degrees for forty minutes.", metadata={"topic": "baking"}),
    Document(id="bikes", content="A bicycle chain needs oil every few hundred kilometres. "
             "Tyre pressure is checked once a week.", metadata={"topic": "repair"}),
]

QUESTIONS = [
    Query(text="How long is green tea steeped?"),
    Query(text="When does sourdough rise?"),
    Query(text="How often does a bicycle chain need oil?"),
    # No document has this topic: nothing is retrieved, and the LLM's refusal comes back as a
    # warning of the run instead of an exception.
    Query(text="When are tulips planted?",
          metadata_filter=MetadataFilter(must={"topic": "garden"})),
]

WORD = re.compile(r"[a-z0-9]+")


def words(text):
    return WORD.findall(text.lower())


class HashEmbedder(BaseEmbedder):
    """Bag-of-words vectors: each word adds 1 to one of 64 buckets (crc32), then unit length."""

    DIM = 64

    def _vector(self, text):
        v = [0.0] * self.DIM
        for w in words(text):
            v[zlib.crc32(w.encode()) % self.DIM] += 1.0
        norm = math.sqrt(sum(x * x for x in v)) or 1.0
        return [x / norm for x in v]

    async def embed_query(self, text):
        return Ok(self._vector(text))

    async def embed_documents(self, texts):
        return Ok([self._vector(t) for t in texts])


class ExtractiveLLM(BaseLLMProvider):
    """Answers with the context sentence that shares the most words with the question."""

    async def ainvoke(self, messages, **options):
        user = messages[-1]["content"]
        context, _, question = user.partition("\n\nQuestion: ")
        asked = set(words(question))
        sentences = [s.strip() for s in re.split(r"(?<=\.)\s+", context.removeprefix("Context:\n"))
                     if s.strip()]
        if not sentences:
            return Err(GenerationError("no context to answer from"))
        return Ok(max(sentences, key=lambda s: len(asked & set(words(s)))))

    async def astream(self, messages, **options):
        result = await self.ainvoke(messages)
        if isinstance(result, Err):
            raise result.error
        for piece in result.value.split(" "):
            yield piece + " "


async def main():
    store = VectorStoreFactory.create("in-memory")
    embedder = HashEmbedder()
    indexer = Indexer(embedder, store, chunker=ChunkerFactory.create("text"))
    indexed = await indexer.index_many(DOCUMENTS)
    print(f"indexed {len(indexed.value)} chunks from {len(DOCUMENTS)} documents")

    agent = RAG.quickstart(store, llm=ExtractiveLLM(), embedder=embedder, top_k=2)
    for query in QUESTIONS:
        response = await agent.ainvoke(query)
        print(f"\nQ: {query.text}\nA: {response.output}")
        for c in response.chunks:
            print(f"   [{c.score:.2f}] {c.document_id}: {c.content[:60]}")
        for w in response.warnings:
            print(f"   warning ({w.stage}): {w.message}")
        if "error" in response.metadata:
            print(f"   error: {response.metadata['error']}")


if __name__ == "__main__":
    asyncio.run(main())
