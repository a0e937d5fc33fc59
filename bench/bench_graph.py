"""Graph runs against hand-written loops that await the same coroutines, in one process.

1. A linear graph of three trivial nodes run through CompiledGraph.ainvoke, for three kinds of
   node: `node(fn)` function nodes, a Python subclass of BaseNode, and a node class bound in C++
   (what the library's stages are). Each against a hand-written loop awaiting the same
   coroutines (`fn(state)`, or each node's `run(state)`).
2. The function-node graph with an event bus that has one subscriber per event type, against the
   same hand-written loop; then what each part of the bus run costs: the bus with nobody
   listening, one event type listened to at a time, and the hand loop calling the handler once
   per event (what no bus run can avoid).
3. A 50-step conditional loop (one node that routes back to itself), with a plain-function router
   and with an async router, against the same loop written by hand.
4. The same graph built with LangGraph, when it is installed (never a dependency).
5. Cost per step of linear graphs of 3, 30 and 200 nodes.

Figures are the CPU time of the running thread (time.thread_time), medians of interleaved rounds (every round times each row once, so a noisy
neighbour hits all rows alike); ratios are against a baseline measured in the same run.

Run: python bench/bench_graph.py [rounds]
"""

import asyncio
import resource
import statistics
import sys
import time

from korvex.application.graph import END, START, GraphBuilder, node
from korvex.domain.interfaces.graph import BaseNode
from korvex.shared.events import (
    CheckpointSaveFailedWarning,
    ConditionalRouteSelected,
    GraphCompleted,
    NodeCompleted,
    NodeStarted,
    PipelineEventBus,
)

# CPU time of this thread: a run never waits for anything, and on a shared machine the time the
# thread spends descheduled would otherwise be most of what is measured.
clock = time.thread_time

RUNS = 2_000
ROUNDS = 31
LOOP_STEPS = 50


async def a(state):
    return state


async def b(state):
    return state


async def c(state):
    return state


FNS = (a, b, c)


class Same(BaseNode):
    async def run(self, state):
        return state


def cpp_nodes():
    try:
        import korvex_testing  # noqa: F401  (the test build's extension)
        from korvex._testing_domain import SameNode
    except ImportError:
        return None
    return (SameNode(), SameNode(), SameNode())


def linear_graph(nodes, event_bus=None, max_steps=50):
    builder = GraphBuilder()
    names = [f"n{i}" for i in range(len(nodes))]
    for name, n in zip(names, nodes):
        builder.add_node(name, n)
    builder.add_edge(START, names[0])
    for src, dst in zip(names, names[1:]):
        builder.add_edge(src, dst)
    builder.add_edge(names[-1], END)
    return builder.compile(max_steps=max_steps, event_bus=event_bus)


EVENT_TYPES = (NodeStarted, NodeCompleted, ConditionalRouteSelected, GraphCompleted,
               CheckpointSaveFailedWarning)


def bus_listening_to(types):
    bus = PipelineEventBus()

    def handler(event):
        pass

    for t in types:
        bus.subscribe(t, handler)
    return bus


# --- runs timed: each gives seconds for `runs` runs ----------------------------------------------

async def hand_fns(runs):
    state = {}
    t0 = clock()
    for _ in range(runs):
        s = state
        for fn in FNS:
            s = await fn(s)
    return clock() - t0


def hand_fns_handlers(bus_events):
    """The hand loop plus what a bus run must do at least: call the handler once per event."""

    def handler(event):
        pass

    async def loop(runs):
        state = {}
        t0 = clock()
        for _ in range(runs):
            s = state
            for fn in FNS:
                handler(bus_events[0])
                s = await fn(s)
                handler(bus_events[1])
            handler(bus_events[2])
        return clock() - t0

    return loop


def hand_runs(nodes):
    async def loop(runs):
        state = {}
        t0 = clock()
        for _ in range(runs):
            s = state
            for n in nodes:
                s = await n.run(s)
        return clock() - t0

    return loop


def graph_runs(graph):
    async def loop(runs):
        state = {}
        t0 = clock()
        for _ in range(runs):
            await graph.ainvoke(state)
        return clock() - t0

    return loop


def fresh_state_runs(graph):
    """Each run starts from a new {"i": 0} (the conditional loop counts in its state)."""

    async def loop(runs):
        t0 = clock()
        for _ in range(runs):
            await graph.ainvoke({"i": 0})
        return clock() - t0

    return loop


def plain_router(state):
    state["i"] += 1
    return "again" if state["i"] < LOOP_STEPS else "stop"


async def async_router(state):
    state["i"] += 1
    return "again" if state["i"] < LOOP_STEPS else "stop"


def loop_graph(router):
    builder = GraphBuilder()
    builder.add_node("x", node(a))
    builder.add_edge(START, "x")
    builder.add_conditional_edges("x", router, {"again": "x", "stop": END})
    return builder.compile(max_steps=LOOP_STEPS + 1)


async def hand_conditional_loop(runs):
    mapping = {"again": "x", "stop": END}
    nodes = {"x": a}
    t0 = clock()
    for _ in range(runs):
        state = {"i": 0}
        name = "x"
        while name != END:
            state = await nodes[name](state)
            name = mapping[plain_router(state)]
    return clock() - t0


async def interleaved(rows, runs, rounds):
    """Median seconds per run of each row, over interleaved rounds."""
    times = {name: [] for name in rows}
    for _ in range(rounds):
        for name, fn in rows.items():
            times[name].append(await fn(runs))
    return {name: statistics.median(t) / runs for name, t in times.items()}


def table(title, rows, baseline):
    print(title)
    print(f"  {'case':<52}{'us/run':>10}{'ratio':>8}")
    for name, t in rows.items():
        print(f"  {name:<52}{t * 1e6:>10.3f}{t / rows[baseline]:>8.2f}")
    print()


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


async def main(rounds):
    py_nodes = (Same(), Same(), Same())
    cpp = cpp_nodes()
    rows = {
        "hand loop: await fn(state) x3": hand_fns,
        "graph of node(fn)": graph_runs(linear_graph([node(f) for f in FNS])),
        "hand loop: await node.run(state), Python class": hand_runs(py_nodes),
        "graph of a Python BaseNode subclass": graph_runs(linear_graph(py_nodes)),
    }
    if cpp:
        rows["hand loop: await node.run(state), C++ class"] = hand_runs(cpp)
        rows["graph of a C++ node class"] = graph_runs(linear_graph(cpp))
    events = (NodeStarted(node_name="n0", run_id="r"),
              NodeCompleted(node_name="n0", run_id="r", duration_ms=0.0),
              GraphCompleted(run_id="r", steps=3, duration_ms=0.0))
    bus_rows = {
        "  hand loop + the 7 handler calls alone": hand_fns_handlers(events),
        "with bus, one subscriber per event type": graph_runs(
            linear_graph([node(f) for f in FNS], bus_listening_to(EVENT_TYPES))),
        "  bus without subscribers": graph_runs(
            linear_graph([node(f) for f in FNS], PipelineEventBus())),
        "  bus, NodeStarted only": graph_runs(
            linear_graph([node(f) for f in FNS], bus_listening_to([NodeStarted]))),
        "  bus, NodeCompleted only": graph_runs(
            linear_graph([node(f) for f in FNS], bus_listening_to([NodeCompleted]))),
        "  bus, GraphCompleted only": graph_runs(
            linear_graph([node(f) for f in FNS], bus_listening_to([GraphCompleted]))),
    }
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    got = await interleaved({**rows, **bus_rows}, RUNS, rounds)
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    first = dict(list(got.items())[:2])
    table("3-node linear graph (ratio: over the hand loop above it)", first,
          "hand loop: await fn(state) x3")
    table("", dict(list(got.items())[2:4]), "hand loop: await node.run(state), Python class")
    if cpp:
        table("", dict(list(got.items())[4:6]), "hand loop: await node.run(state), C++ class")
    table("event bus (ratio: over the hand loop awaiting fn(state) x3)",
          {"hand loop: await fn(state) x3": got["hand loop: await fn(state) x3"],
           "graph of node(fn), no bus": got["graph of node(fn)"],
           **{k: got[k] for k in bus_rows}},
          "hand loop: await fn(state) x3")
    print(f"peak RSS growth over these runs: {rss1 - rss0} KiB\n")

    loop_runs = max(RUNS // LOOP_STEPS * 2, 20)
    loops = await interleaved({
        "hand-written loop, plain router": hand_conditional_loop,
        "graph, async router": fresh_state_runs(loop_graph(async_router)),
        "graph, plain-function router": fresh_state_runs(loop_graph(plain_router)),
    }, loop_runs, rounds)
    table(f"{LOOP_STEPS}-step conditional loop (ratio: over the hand-written loop)", loops,
          "hand-written loop, plain router")
    print(f"plain-function router / async router through korvex: "
          f"{loops['graph, plain-function router'] / loops['graph, async router']:.2f}\n")

    lg = langgraph_graph()
    if lg is None:
        print("langgraph not installed: comparison skipped\n")
    else:
        async def lg_loop(runs):
            t0 = clock()
            for _ in range(runs):
                await lg.ainvoke({"x": 1})
            return clock() - t0

        both = await interleaved({"lg": lg_loop,
                                  "kx": graph_runs(linear_graph([node(f) for f in FNS]))},
                                 200, 5)
        print(f"LangGraph ainvoke, same graph: {both['lg'] * 1e6:.1f} us/run; "
              f"korvex is {both['lg'] / both['kx']:.1f}x faster\n")

    print(f"{'nodes':>6}{'us/step':>10}")
    for n in (3, 30, 200):
        g = linear_graph([node(a)] * n, max_steps=n + 1)
        runs = max(30_000 // n, 100)
        per = (await interleaved({"g": graph_runs(g)}, runs, 9))["g"] / n
        print(f"{n:>6}{per * 1e6:>10.3f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS))
