"""Overhead of the async bridge against plain asyncio, measured in one interleaved run.

Rows:
  await-task      Python awaits a trivial C++ Task  vs  awaits a trivial `async def`
  await-async-fn  same through the library's async callable wrapper
  cpp-loop        a C++ loop awaits three `async def` functions 10,000 times
                  vs  the same loop written in Python

Run: PYTHONPATH=build/dev python bench/bench_bridge.py [rounds]
"""

import asyncio
import sys
import time

import korvex_testing  # noqa: F401  (the test build's extension serves korvex._testing*)
import korvex._testing as kt

N_AWAIT = 200_000
N_STEPS = 10_000


async def trivial(x):
    return x


async def node_a():
    return None


async def node_b():
    return None


async def node_c():
    return None


NODES = [node_a, node_b, node_c]


async def await_cpp(n):
    value = kt.value
    t = time.perf_counter()
    for _ in range(n):
        await value(None)
    return time.perf_counter() - t


async def await_cpp_async_fn(n):
    value = kt.async_value
    t = time.perf_counter()
    for _ in range(n):
        await value(None)
    return time.perf_counter() - t


async def await_py(n):
    t = time.perf_counter()
    for _ in range(n):
        await trivial(None)
    return time.perf_counter() - t


async def py_loop(fns, n):
    count = 0
    for _ in range(n):
        for f in fns:
            await f()
            count += 1
    return count


async def cpp_loop_time(n):
    t = time.perf_counter()
    await kt.await_each(NODES, n)
    return time.perf_counter() - t


async def py_loop_time(n):
    t = time.perf_counter()
    await py_loop(NODES, n)
    return time.perf_counter() - t


ROWS = [
    ("await-task", lambda: await_cpp(N_AWAIT), lambda: await_py(N_AWAIT), N_AWAIT),
    ("await-async-fn", lambda: await_cpp_async_fn(N_AWAIT), lambda: await_py(N_AWAIT), N_AWAIT),
    ("cpp-loop", lambda: cpp_loop_time(N_STEPS), lambda: py_loop_time(N_STEPS), 1),
]


async def main(rounds):
    best = {name: [float("inf"), float("inf")] for name, *_ in ROWS}
    for _ in range(rounds):
        for name, ours, base, _ in ROWS:
            best[name][0] = min(best[name][0], await ours())
            best[name][1] = min(best[name][1], await base())
    print(f"{'measurement':<16}{'korvex':>12}{'baseline':>12}{'relative':>10}")
    for name, _, _, per in ROWS:
        ours, base = best[name]
        unit, scale = ("ns", 1e9 / per) if per > 1 else ("ms", 1e3)
        print(f"{name:<16}{ours * scale:>10.1f}{unit}{base * scale:>10.1f}{unit}{ours / base:>10.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 7))
