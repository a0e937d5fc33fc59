"""Ports and domain records against their plain-Python equivalents.

Prints ns per operation (best of several rounds) and the ratio korvex / baseline in the
"relative" column (below 1 means korvex is faster). The node rows step one node 10,000 times in a
loop, as the graph engine does: korvex's loop is C++ awaiting the node's `run` through the port;
the baseline is the same loop in Python over an abc.ABC node.
"""

import abc
import asyncio
import dataclasses
import time
import timeit

import korvex_testing  # noqa: F401  (the test build's extension serves korvex._testing*)
import korvex._testing_domain as probe
from korvex.domain import BaseNode, Chunk, PromptTemplate

STEPS = 10_000


class AbcNode(abc.ABC):
    @abc.abstractmethod
    async def run(self, state): ...


class PyNode(AbcNode):
    async def run(self, state):
        return state


class KxNode(BaseNode):
    async def run(self, state):
        return state


async def python_loop(node, state, times):
    for _ in range(times):
        state = await node.run(state)
    return state


def best_loop(coro_fn, *args, repeat=7):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        asyncio.run(coro_fn(*args))
        times.append(time.perf_counter() - start)
    return min(times) / STEPS * 1e9


def best(stmt, env, number=200_000, repeat=7):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number * 1e9


@dataclasses.dataclass
class DChunk:
    id: str
    content: str
    document_id: str
    score: float = 0.0
    metadata: dict = dataclasses.field(default_factory=dict)

    def with_score(self, score):
        return DChunk(self.id, self.content, self.document_id, score, self.metadata)


def main():
    rows = [
        (
            "C++ loop awaits Python run",
            best_loop(probe.run_node_times, KxNode(), 1, STEPS),
            best_loop(python_loop, PyNode(), 1, STEPS),
        ),
        (
            "C++ loop awaits C++ run",
            best_loop(probe.run_node_times, probe.SameNode(), 1, STEPS),
            best_loop(python_loop, PyNode(), 1, STEPS),
        ),
        (
            "construct Python node",
            best("K()", {"K": KxNode}),
            best("P()", {"P": PyNode}),
        ),
        (
            "Chunk.with_score",
            best("c.with_score(0.5)", {"c": Chunk("i", "text", "d")}),
            best("c.with_score(0.5)", {"c": DChunk("i", "text", "d")}),
        ),
        (
            "PromptTemplate.format",
            best("p.format(name='x')", {"p": PromptTemplate("n", "Hello {name}")}),
            best("t.format(name='x')", {"t": "Hello {name}"}),
        ),
    ]
    print(f"{'operation':28} {'korvex ns':>10} {'baseline ns':>12} {'relative':>9}")
    for name, ours, base in rows:
        print(f"{name:28} {ours:10.1f} {base:12.1f} {ours / base:9.2f}")


if __name__ == "__main__":
    main()
