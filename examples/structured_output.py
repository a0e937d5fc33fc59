"""Structured output: the answer is parsed into a pydantic model given as the output schema."""

import asyncio
import json
from typing import Any

from pydantic import BaseModel

from korvex.application import PipelineBuilder
from korvex.application.agents import RAGAgentBuilder
from korvex.application.stages import GeneratorStage, RetrieverStage
from korvex.domain.entities import Chunk, OutputConfig, OutputMode, Query, RetrievalConfig
from korvex.infrastructure.retrievers import VectorRetriever
from korvex.infrastructure.vector_stores import InMemoryVectorStore
from korvex.shared.errors import GenerationError
from korvex.shared.result import Err, Ok
from toy_adapters import ExtractiveLLM, WordEmbedder


class Answer(BaseModel):
    answer: str
    source: str


class JsonLLM(ExtractiveLLM):
    """Answers in JSON, as a model asked for JSON would."""

    async def ainvoke(self, messages: list[dict[str, Any]], **kwargs: Any) -> Ok[str] | Err[GenerationError]:
        return Ok(json.dumps({"answer": self.answer(messages), "source": "context"}))


async def main() -> None:
    embedder, store = WordEmbedder(), InMemoryVectorStore()
    chunk = Chunk(id="c1", content="The museum is free on the first Sunday of each month.",
                  document_id="d1")
    await store.aadd_chunks([chunk], [embedder.vector(chunk.content)])

    graph = (PipelineBuilder()
             .add_stage(RetrieverStage(VectorRetriever(embedder, store)), "retrieve")
             .add_stage(GeneratorStage(JsonLLM()), "generate")
             .build())
    # ENFORCE reports an answer that does not parse as a warning; BEST_EFFORT stays silent.
    agent = (RAGAgentBuilder().name("museum").prompt("default-rag").pipeline(graph)
             .retrieval(RetrievalConfig(score_threshold=0.0))
             .output(OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
             .build())
    response = await agent.ainvoke(Query(text="When is the museum free?"))
    print("raw answer:", response.output)
    print("structured:", repr(response.structured))
    assert isinstance(response.structured, Answer)
    assert response.structured.answer == chunk.content and not response.warnings


if __name__ == "__main__":
    asyncio.run(main())
