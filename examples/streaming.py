"""Streaming: the answer arrives piece by piece, and the run reports its state after each node."""

import asyncio

from korvex.application import PipelineBuilder
from korvex.application.agents import RAGAgentBuilder
from korvex.application.stages import GeneratorStage, RetrieverStage
from korvex.domain.entities import Chunk, Query, RetrievalConfig
from korvex.infrastructure.retrievers import VectorRetriever
from korvex.infrastructure.vector_stores import InMemoryVectorStore
from toy_adapters import ExtractiveLLM, WordEmbedder


async def main() -> None:
    embedder, store = WordEmbedder(), InMemoryVectorStore()
    chunk = Chunk(id="c1", content="The ferry leaves every hour, on the hour, from pier four.",
                  document_id="d1")
    await store.aadd_chunks([chunk], [embedder.vector(chunk.content)])

    graph = (PipelineBuilder()
             .add_stage(RetrieverStage(VectorRetriever(embedder, store)), "retrieve")
             .add_stage(GeneratorStage(ExtractiveLLM()), "generate")
             .build())
    # With streaming on, the generate node keeps the model's stream instead of awaiting an answer.
    agent = (RAGAgentBuilder().name("ferry").prompt("default-rag").pipeline(graph)
             .retrieval(RetrievalConfig(score_threshold=0.0)).stream(True).build())

    pieces: list[str] = []
    async for state in agent.astream(Query(text="How often does the ferry leave?")):
        print(f"after a node: {len(state.chunks)} chunk(s), stream ready: {state.stream_gen is not None}")
        if state.stream_gen is not None:
            async for piece in state.stream_gen:
                print(piece, end="", flush=True)
                pieces.append(piece)
            print()
    assert "".join(pieces).strip() == chunk.content


if __name__ == "__main__":
    asyncio.run(main())
