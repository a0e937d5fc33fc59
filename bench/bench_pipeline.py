"""Retrieve -> rerank -> generate over fakes that answer at once.

korvex: a PipelineBuilder graph of RetrieverStage, RerankerStage and GeneratorStage, one
`CompiledGraph.ainvoke` per run. Baseline: the same three stage bodies written as plain Python
coroutines, awaited one after the other in the same loop. Both build a fresh RAGState per run.
Also shown: the three C++ stages awaited directly (no graph), to split stage cost from graph cost.
Prints microseconds per run (best of the rounds) and the ratio to the baseline.
"""

import asyncio
import gc
import sys
import time

from korvex.application.graph import RAGState
from korvex.application.pipeline import PipelineBuilder
from korvex.application.stages import GeneratorStage, RerankerStage, RetrieverStage
from korvex.domain.entities import AgentConfig, Chunk, Query, QueryContext
from korvex.domain.interfaces import BaseLLMProvider, BaseReranker, BaseRetriever
from korvex.shared.events import PipelineWarning
from korvex.shared.result import Err, Ok

RUNS = 10_000
ROUNDS = 5

CHUNKS = [Chunk(id=f"c{i}", content=f"chunk number {i}", document_id="d", score=i / 10) for i in range(8)]
OK_CHUNKS = Ok(CHUNKS)
OK_TOP = Ok(CHUNKS[:5])
OK_ANSWER = Ok("the answer")


class Retriever(BaseRetriever):
    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        return OK_CHUNKS


class Reranker(BaseReranker):
    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        return OK_TOP


class LLM(BaseLLMProvider):
    async def ainvoke(self, messages, **kwargs):
        return OK_ANSWER

    async def astream(self, messages, **kwargs):
        yield "the answer"


retriever, reranker, llm = Retriever(), Reranker(), LLM()
CONFIG = AgentConfig(name="bench", prompt_name="default-rag")
BUILTIN = "You are a helpful assistant. Answer the question using the provided context."


def new_state():
    return RAGState(
        query_context=QueryContext(query=Query(text="what is korvex?")), agent_config=CONFIG
    )


# --- baseline: the stage bodies as plain coroutines -------------------------------------------


async def py_retrieve(state):
    result = await retriever.aretrieve(
        query=state.query_context.query.text,
        top_k=state.agent_config.retrieval.top_k,
        metadata_filter=state.metadata_filter,
    )
    if isinstance(result, Ok):
        state.chunks = result.value
    elif isinstance(result, Err):
        state.warnings.append(
            PipelineWarning(message=f"Retrieval failed: {result.error}", stage="RetrieverStage")
        )
        state.chunks = []
    return state


async def py_rerank(state):
    if not state.chunks:
        return state
    cfg = state.agent_config.retrieval
    result = await reranker.arerank(
        query=state.query_context.query.text,
        chunks=state.chunks,
        top_n=cfg.top_n,
        score_threshold=cfg.score_threshold,
    )
    if isinstance(result, Ok):
        state.chunks = result.value
        state.reranker_scores = {c.id: c.score for c in result.value}
    elif isinstance(result, Err):
        state.warnings.append(
            PipelineWarning(message=f"Reranking failed: {result.error}", stage="RerankerStage")
        )
    return state


async def py_generate(state):
    context = "\n\n".join(c.content for c in state.chunks)
    user = f"Context:\n{context}\n\nQuestion: {state.query_context.query.text}"
    messages = [
        {"role": "system", "content": BUILTIN},
        *state.query_context.history,
        {"role": "user", "content": user},
    ]
    if state.agent_config.stream:
        state.stream_gen = llm.astream(messages)
        return state
    result = await llm.ainvoke(messages)
    if isinstance(result, Ok):
        state.answer = result.value
    elif isinstance(result, Err):
        state.warnings.append(
            PipelineWarning(message=f"Generation failed: {result.error}", stage="GeneratorStage")
        )
    return state


async def baseline(n):
    for _ in range(n):
        state = new_state()
        for stage in (py_retrieve, py_rerank, py_generate):
            state = await stage(state)
    assert state.answer == "the answer"


# --- korvex ------------------------------------------------------------------------------------

STAGES = (RetrieverStage(retriever), RerankerStage(reranker), GeneratorStage(llm))
GRAPH = (
    PipelineBuilder()
    .add_stage(STAGES[0], "retrieve")
    .add_stage(STAGES[1], "rerank")
    .add_stage(STAGES[2], "generate")
    .build()
)


async def korvex_graph(n):
    for _ in range(n):
        result = await GRAPH.ainvoke(new_state())
    assert result.value.answer == "the answer"


async def korvex_stages(n):
    for _ in range(n):
        state = new_state()
        for stage in STAGES:
            state = await stage.run(state)
    assert state.answer == "the answer"


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    asyncio.run(fn(RUNS))
    return (time.perf_counter() - t0) / RUNS * 1e6


def main():
    rows = {"plain Python coroutines (baseline)": baseline, "korvex graph": korvex_graph,
            "korvex stages, no graph": korvex_stages}
    best = {name: float("inf") for name in rows}
    for _ in range(ROUNDS):  # interleaved rounds, best of each
        for name, fn in rows.items():
            best[name] = min(best[name], timed(fn))
    blocks = sys.getallocatedblocks()
    asyncio.run(korvex_graph(RUNS))
    gc.collect()
    grown = sys.getallocatedblocks() - blocks

    base = best["plain Python coroutines (baseline)"]
    print(f"retrieve -> rerank -> generate, {RUNS} runs, best of {ROUNDS} "
          f"(Python {sys.version.split()[0]})")
    print(f"{'variant':40} {'us/run':>8} {'relative':>9}")
    for name, us in best.items():
        print(f"{name:40} {us:8.2f} {us / base:8.2f}x")
    print(f"allocated blocks after {RUNS} more graph runs: {grown:+d}")


if __name__ == "__main__":
    main()
