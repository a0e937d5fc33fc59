"""RAGAgent.ainvoke against the same agent written in Python, over one compiled graph.

Both agents build a QueryContext and a RAGState, await CompiledGraph.ainvoke and turn the result
into an AgentResponse; the graph has three trivial nodes. Prints µs per query (best of several
rounds) and the ratio native / Python in the "relative" column (below 1: the native agent is
faster). A second row measures the indexer's batching loop with in-process ports.
"""

import asyncio
import time
from types import SimpleNamespace

from korvex.application.agents import RAGAgent
from korvex.application.graph import END, START, GraphBuilder, RAGState, node
from korvex.application.indexer import Indexer
from korvex.domain.entities import AgentConfig, AgentResponse, Query, QueryContext
from korvex.shared.result import Ok


@node
async def step(state):
    return state


class PyAgent:
    def __init__(self, graph, config):
        self._graph, self._config = graph, config

    async def ainvoke(self, query, *, thread_id=None, history=None):
        ctx = QueryContext(query=query, session_id=query.session_id, history=history or [])
        state = RAGState(query_context=ctx, agent_config=self._config,
                         metadata_filter=query.metadata_filter)
        result = await self._graph.ainvoke(state, thread_id=thread_id)
        if isinstance(result, Ok):
            s = result.value
            return AgentResponse(output=s.answer, structured=s.structured_answer,
                                 chunks=s.chunks, warnings=s.warnings)
        return AgentResponse(warnings=[], metadata={"error": str(result.error)})


class PyIndexer:
    def __init__(self, embedder, store, batch_size=64):
        self.e, self.s, self.n = embedder, store, batch_size

    async def index_chunks(self, chunks):
        ids = []
        for i in range(0, len(chunks), self.n):
            batch = chunks[i:i + self.n]
            r = await self.e.embed_documents([c.content for c in batch])
            if not isinstance(r, Ok):
                return r
            w = await self.s.aadd_chunks(batch, r.value)
            if not isinstance(w, Ok):
                return w
            ids.extend(w.value)
        return Ok(ids)


class Embedder:
    async def embed_documents(self, texts):
        return Ok([[1.0]] * len(texts))


class Store:
    async def aadd_chunks(self, chunks, embeddings):
        return Ok([c.id for c in chunks])


def graph():
    b = GraphBuilder()
    for name in "abc":
        b.add_node(name, step)
    b.add_edge(START, "a").add_edge("a", "b").add_edge("b", "c").add_edge("c", END)
    return b.compile()


async def per_call(fn, n):
    t = time.perf_counter()
    for _ in range(n):
        await fn()
    return (time.perf_counter() - t) / n * 1e6


def best_pair(a, b, n, rounds=9):
    """Interleaved rounds, so that a noisy neighbour hits both sides alike."""
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(asyncio.run(per_call(a, n)))
        tb.append(asyncio.run(per_call(b, n)))
    return min(ta), min(tb)


def main():
    g, config, query = graph(), AgentConfig(name="a", prompt_name="p"), Query(text="q")
    native, py = RAGAgent(graph=g, config=config), PyAgent(g, config)
    chunks = [SimpleNamespace(id=str(i), content="x") for i in range(1000)]
    ix, pix = Indexer(Embedder(), Store(), batch_size=16), PyIndexer(Embedder(), Store(), 16)
    rows = [
        ("agent ainvoke, 3 nodes", lambda: native.ainvoke(query), lambda: py.ainvoke(query),
         20_000),
        ("index 1000 chunks by 16", lambda: ix.index_chunks(chunks),
         lambda: pix.index_chunks(chunks), 200),
    ]
    print(f"{'operation':28} {'native µs':>10} {'python µs':>10} {'relative':>9}")
    for name, a, b, n in rows:
        ta, tb = best_pair(a, b, n)
        print(f"{name:28} {ta:10.2f} {tb:10.2f} {ta / tb:9.2f}")


if __name__ == "__main__":
    main()
