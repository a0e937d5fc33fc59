"""Graph runs against the best baselines that run here.

1. A linear graph of three trivial `async def` nodes run 10,000 times through
   CompiledGraph.ainvoke, against the same three coroutines awaited in a hand-written loop
   (without and with an event bus that has one subscriber per event type).
2. The same graph built with LangGraph, when it is installed (never a dependency).
3. Cost per step of linear graphs of 3, 30 and 200 nodes.

Figures are the best of many short interleaved rounds in one process (short rounds let the best
one dodge the noise of a shared machine); ratios against the baseline measured in the same run.
"""

import asyncio
import resource
import time

from korvex.application.graph import END, START, GraphBuilder, node
from korvex.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)

RUNS = 4_000
ROUNDS = 25


async def a(state):
    return state


async def b(state):
    return state


async def c(state):
    return state


FNS = (a, b, c)


def linear_graph(fns, event_bus=None, max_steps=50):
    builder = GraphBuilder()
    names = [f"n{i}" for i in range(len(fns))]
    for name, fn in zip(names, fns):
        builder.add_node(name, node(fn))
    builder.add_edge(START, names[0])
    for src, dst in zip(names, names[1:]):
        builder.add_edge(src, dst)
    builder.add_edge(names[-1], END)
    return builder.compile(max_steps=max_steps, event_bus=event_bus)


def bus_with_one_subscriber_per_type():
    bus = PipelineEventBus()

    def handler(event):
        pass

    for t in (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted,
              CheckpointSaveFailedWarning):
        bus.subscribe(t, handler)
    return bus


async def hand_loop(runs):
    state = {}
    t0 = time.perf_counter()
    for _ in range(runs):
        s = state
        for fn in FNS:
            s = await fn(s)
    return time.perf_counter() - t0


async def pipeline(state):
    for fn in FNS:
        state = await fn(state)
    return state


async def hand_pipeline(runs):
    state = {}
    t0 = time.perf_counter()
    for _ in range(runs):
        await pipeline(state)
    return time.perf_counter() - t0


async def korvex_loop(graph, runs):
    state = {}
    t0 = time.perf_counter()
    for _ in range(runs):
        await graph.ainvoke(state)
    return time.perf_counter() - t0


def langgraph_graph():
    try:
        from langgraph.graph import END as LG_END
        from langgraph.graph import START as LG_START
        from langgraph.graph import StateGraph
    except ImportError:
        return None
    from typing import TypedDict

    class S(TypedDict, total=False):
        x: int

    async def la(state):
        return state

    g = StateGraph(S)
    for name in ("a", "b", "c"):
        g.add_node(name, la)
    g.add_edge(LG_START, "a")
    g.add_edge("a", "b")
    g.add_edge("b", "c")
    g.add_edge("c", LG_END)
    return g.compile()


async def langgraph_loop(graph, runs):
    t0 = time.perf_counter()
    for _ in range(runs):
        await graph.ainvoke({"x": 1})
    return time.perf_counter() - t0


def best(results):
    return min(results)


async def main():
    plain = linear_graph(FNS)
    with_bus = linear_graph(FNS, event_bus=bus_with_one_subscriber_per_type())
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    base, per_run, kx, kx_bus = [], [], [], []
    for _ in range(ROUNDS):
        base.append(await hand_loop(RUNS))
        per_run.append(await hand_pipeline(RUNS))
        kx.append(await korvex_loop(plain, RUNS))
        kx_bus.append(await korvex_loop(with_bus, RUNS))
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    base_t, run_t, kx_t, bus_t = best(base), best(per_run), best(kx), best(kx_bus)
    print(f"{'case':<48}{'total ms':>10}{'us/run':>10}{'relative':>10}")
    for label, t in (
        ("hand-written loop, 3 awaits inline (baseline)", base_t),
        ("hand-written loop in an async def per run", run_t),
        ("CompiledGraph.ainvoke, 3 function nodes", kx_t),
        ("  + event bus, one subscriber per type", bus_t),
    ):
        print(f"{label:<48}{t * 1e3:>10.2f}{t / RUNS * 1e6:>10.3f}{t / base_t:>10.2f}")
    print(f"peak RSS growth over {ROUNDS * 3 * RUNS // 1000}k runs: {rss1 - rss0} KiB")

    lg = langgraph_graph()
    if lg is None:
        print("langgraph not installed: comparison skipped")
    else:
        lg_runs = 500
        lg_t = best([await langgraph_loop(lg, lg_runs) for _ in range(3)]) / lg_runs
        kx_run = kx_t / RUNS
        print(f"{'LangGraph ainvoke, same graph':<48}{lg_t * lg_runs * 1e3:>10.2f}"
              f"{lg_t * 1e6:>10.3f}{lg_t / base_t * RUNS:>10.2f}")
        print(f"korvex is {lg_t / kx_run:.1f}x faster than LangGraph per run")

    print()
    print(f"{'nodes':>6}{'us/step':>10}")
    for n in (3, 30, 200):
        g = linear_graph([a] * n, max_steps=n + 1)
        runs = max(60_000 // n, 200)
        per = best([await korvex_loop(g, runs) for _ in range(9)]) / (runs * n)
        print(f"{n:>6}{per * 1e6:>10.3f}")


if __name__ == "__main__":
    asyncio.run(main())
