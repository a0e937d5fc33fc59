"""A retrieve, rerank and generate pipeline over the in-memory store, with a metadata filter."""

import asyncio

from korvex.application import Indexer, PipelineBuilder
from korvex.application.agents import RAGAgentBuilder
from korvex.application.stages import GeneratorStage, RerankerStage, RetrieverStage
from korvex.domain.entities import Document, MetadataFilter, Query, RetrievalConfig
from korvex.infrastructure.chunkers import TextChunker
from korvex.infrastructure.prompts import InMemoryPromptRegistry
from korvex.infrastructure.rerankers.noop_reranker import NoOpReranker
from korvex.infrastructure.retrievers import VectorRetriever
from korvex.infrastructure.vector_stores import InMemoryVectorStore
from korvex.shared.result import Err
from toy_adapters import ExtractiveLLM, WordEmbedder

DOCUMENTS = [
    Document(id="tea", content="Green tea is brewed at about 80 degrees Celsius. Black tea wants "
             "water that has just boiled.", metadata={"topic": "drinks"}),
    Document(id="coffee", content="Espresso is brewed at about 93 degrees Celsius under pressure.",
             metadata={"topic": "drinks"}),
    Document(id="bread", content="Sourdough is baked at about 240 degrees Celsius for forty "
             "minutes.", metadata={"topic": "baking"}),
]


async def main() -> None:
    embedder, store = WordEmbedder(), InMemoryVectorStore()
    indexed = await Indexer(embedder, store, chunker=TextChunker(chunk_size=200)).index_many(DOCUMENTS)
    if isinstance(indexed, Err):
        raise SystemExit(f"indexing failed: {indexed.error}")

    graph = (PipelineBuilder()
             .add_stage(RetrieverStage(VectorRetriever(embedder, store)), "retrieve")
             .add_stage(RerankerStage(NoOpReranker()), "rerank")
             .add_stage(GeneratorStage(ExtractiveLLM(), InMemoryPromptRegistry()), "generate")
             .build())
    agent = (RAGAgentBuilder()
             .name("drinks-agent")
             .prompt("default-rag")
             .pipeline(graph)
             .retrieval(RetrievalConfig(top_k=5, top_n=2, score_threshold=0.0))
             .build())

    # Only chunks whose metadata has topic == "drinks" are searched.
    query = Query(text="How hot is the water for green tea?",
                  metadata_filter=MetadataFilter(must={"topic": "drinks"}))
    response = await agent.ainvoke(query)
    print("answer:", response.output)
    for chunk in response.chunks:
        print(f"  [{chunk.score:.2f}] {chunk.document_id}: {chunk.content}")
    assert response.output is not None and "80 degrees" in response.output
    assert {c.metadata["topic"] for c in response.chunks} == {"drinks"}


if __name__ == "__main__":
    asyncio.run(main())
