"""Watching a run: handlers subscribed on an event bus see every node start and finish."""

import asyncio

from korvex.application import PipelineBuilder
from korvex.application.agents import RAGAgentBuilder
from korvex.application.stages import GeneratorStage, RetrieverStage
from korvex.domain.entities import Chunk, Query
from korvex.infrastructure.prompts import InMemoryPromptRegistry
from korvex.infrastructure.retrievers import VectorRetriever
from korvex.infrastructure.vector_stores import InMemoryVectorStore
from korvex.shared.events import GraphCompleted, NodeCompleted, NodeStarted, PipelineEventBus
from toy_adapters import ExtractiveLLM, WordEmbedder


async def main() -> None:
    embedder, store = WordEmbedder(), InMemoryVectorStore()
    chunk = Chunk(id="c1", content="The library opens at nine and closes at six.", document_id="d1")
    await store.aadd_chunks([chunk], [embedder.vector(chunk.content)])

    seen: list[str] = []
    bus = PipelineEventBus()
    # A handler is a plain function or a coroutine function; it gets the event record.
    bus.subscribe(NodeStarted, lambda e: seen.append(f"start {e.node_name}"))
    bus.subscribe(NodeCompleted, lambda e: seen.append(f"done {e.node_name} {e.duration_ms:.2f} ms"))

    async def on_completed(event: GraphCompleted) -> None:
        seen.append(f"graph done after {event.steps} steps")

    bus.subscribe(GraphCompleted, on_completed)

    graph = (PipelineBuilder()
             .add_stage(RetrieverStage(VectorRetriever(embedder, store)), "retrieve")
             .add_stage(GeneratorStage(ExtractiveLLM(), InMemoryPromptRegistry()), "generate")
             .build(event_bus=bus))
    agent = RAGAgentBuilder().name("events").prompt("default-rag").pipeline(graph).build()
    response = await agent.ainvoke(Query(text="When does the library open?"))
    print("answer:", response.output)
    print("\n".join(seen))
    assert [s.split()[0] + " " + s.split()[1] for s in seen[:4]] == [
        "start retrieve", "done retrieve", "start generate", "done generate"]
    assert seen[-1] == "graph done after 2 steps"


if __name__ == "__main__":
    asyncio.run(main())
