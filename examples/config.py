"""An agent from a configuration document (a YAML file or a mapping) naming adapters by their
registered names. Every key is shown with its default value."""

import asyncio
import pathlib
import tempfile

from korvex import RAG
from korvex.domain.entities import Chunk, Query
from korvex.infrastructure.vector_stores import InMemoryVectorStore
from korvex.shared.registry import AdapterRegistry
from toy_adapters import ExtractiveLLM, WordEmbedder

import korvex.infrastructure.rerankers.noop_reranker  # noqa: F401  (registers "noop")

# Every key with its default; `memory` and `reranker` are used only when present and not empty.
DOCUMENT = """\
name: config-agent
prompt: default-rag
llm: {type: extractive, model: "", api_key: ""}      # default type: openai
fallback_llms: []                                    # more llm sections, tried in order
embedder: {type: words, model: "", api_key: ""}      # default type: openai
store: {type: shared, collection: default, url: ""}  # default type: in-memory
retrieval: {top_k: 20, top_n: 5, score_threshold: 0.0, min_results: 1}  # default threshold 0.45
output: {mode: "off"}              # "off", "enforce" or "best_effort"; quote off in YAML
memory: {summary_prompt: memory-summarizer-v1, max_turns_before_summary: 6}
reranker: {type: noop, model: "", api_key: ""}       # default type: cross-encoder
"""

STORE = InMemoryVectorStore()


async def main() -> None:
    # Applications register their own adapters under names of their choosing; a factory function
    # works as well as a class. Every adapter takes the options that the document passes.
    AdapterRegistry.llm().register("extractive", ExtractiveLLM)
    AdapterRegistry.embedder().register("words", WordEmbedder)
    AdapterRegistry.vector_store().register("shared", lambda collection, url: STORE)

    chunk = Chunk(id="c1", content="The pool is open from seven until ten.", document_id="d1")
    await STORE.aadd_chunks([chunk], [WordEmbedder().vector(chunk.content)])

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "agent.yaml"
        path.write_text(DOCUMENT, encoding="utf-8")
        agent = RAG.from_config(str(path))  # or RAG.from_config({...}) with the same structure

    response = await agent.ainvoke(Query(text="When is the pool open?"))
    print("answer:", response.output)
    assert response.output == chunk.content


if __name__ == "__main__":
    asyncio.run(main())
