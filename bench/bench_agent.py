"""RAGAgent.ainvoke against the same agent written in Python, over one compiled graph.

Both agents build a QueryContext and a RAGState, await CompiledGraph.ainvoke and turn the result
into an AgentResponse; the graph has three trivial nodes. Prints µs per query (median of
interleaved rounds) and the ratio native / Python in the "relative" column (below 1: the native agent is
faster). A second row measures the indexer's batching loop with in-process ports.

Then 1,000 concurrent agent runs whose middle node asks a fake LLM that sleeps 1 ms, gathered
on one event loop, against the same 1,000 runs written in plain asyncio (three awaited
functions, the same sleep in the middle, the same records made around them): wall time, median
of interleaved rounds, and the peak resident set growth of each side, measured in a fresh
process of its own.
"""

import asyncio
import statistics
import subprocess
import sys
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


def median_pair(a, b, n, rounds=9):
    """Medians of interleaved rounds, so that a noisy neighbour hits both sides alike."""
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(asyncio.run(per_call(a, n)))
        tb.append(asyncio.run(per_call(b, n)))
    return statistics.median(ta), statistics.median(tb)


CONCURRENT = 1_000


class FakeLLM:
    async def ainvoke(self, messages):
        await asyncio.sleep(0.001)
        return "answer"


LLM = FakeLLM()


@node
async def ask(state):
    state.answer = await LLM.ainvoke([state.query_context.query.text])
    return state


def llm_graph():
    b = GraphBuilder()
    b.add_node("a", step).add_node("llm", ask).add_node("c", step)
    b.add_edge(START, "a").add_edge("a", "llm").add_edge("llm", "c").add_edge("c", END)
    return b.compile()


async def plain_run(query, config):
    """The same run in plain asyncio: the records, three awaited steps, the LLM in the middle."""

    async def same(state):
        return state

    ctx = QueryContext(query=query, session_id=query.session_id, history=[])
    state = RAGState(query_context=ctx, agent_config=config, metadata_filter=None)
    state = await same(state)
    state.answer = await LLM.ainvoke([query.text])
    state = await same(state)
    return AgentResponse(output=state.answer, structured=None, chunks=state.chunks,
                         warnings=state.warnings)


def concurrent_side(side):
    """Seconds for CONCURRENT runs of `side` gathered at once."""
    config, query = AgentConfig(name="a", prompt_name="p"), Query(text="q")
    agent = RAGAgent(graph=llm_graph(), config=config)

    async def go():
        if side == "korvex":
            runs = [agent.ainvoke(query) for _ in range(CONCURRENT)]
        else:
            runs = [plain_run(query, config) for _ in range(CONCURRENT)]
        t = time.perf_counter()
        out = await asyncio.gather(*runs)
        elapsed = time.perf_counter() - t
        assert all(r.output == "answer" for r in out)
        return elapsed

    return asyncio.run(go())


def peak_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def rss_probe(side):
    concurrent_side(side)  # the first round loads what it needs
    before = peak_kib()
    concurrent_side(side)
    print(peak_kib() - before, file=sys.stdout)


def concurrent_runs(rounds=15):
    times = {"korvex": [], "asyncio": []}
    for _ in range(rounds):
        for side in times:
            times[side].append(concurrent_side(side))
    med = {side: statistics.median(t) for side, t in times.items()}
    growth = {side: int(subprocess.run([sys.executable, __file__, "--rss", side],
                                       capture_output=True, text=True, check=True).stdout)
              for side in times}
    print(f"\n{CONCURRENT:,} concurrent agent runs, fake LLM sleeping 1 ms "
          f"(median of {rounds} interleaved rounds)")
    print(f"{'side':28} {'ms':>10} {'peak RSS growth KiB':>20}")
    for side in times:
        print(f"{side:28} {med[side] * 1e3:10.2f} {growth[side]:20}")
    print(f"korvex / plain asyncio: {med['korvex'] / med['asyncio']:.2f}")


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
        ta, tb = median_pair(a, b, n)
        print(f"{name:28} {ta:10.2f} {tb:10.2f} {ta / tb:9.2f}")


if __name__ == "__main__":
    if "--rss" in sys.argv:
        rss_probe(sys.argv[sys.argv.index("--rss") + 1])
    else:
        main()
        concurrent_runs()
