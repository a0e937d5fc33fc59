"""Reciprocal rank fusion of two 50-result lists: HybridRetriever's native fusion against the
same fusion in pure Python, and a whole aretrieve over two children against a pure-Python
hybrid retriever with the same children.

Prints µs per fusion (best of several rounds, interleaved) with the ratio pure Python / korvex
in the "speed-up" column. The top_k=0 row is the fusion of ids and ranks alone (both sides
still order every fused id); the other rows add the new chunks, whose creation costs the same
on both sides.
"""

import asyncio
import time

from korvex.domain.entities.chunk import Chunk
from korvex.domain.interfaces.retriever import BaseRetriever
from korvex.infrastructure.retrievers import HybridRetriever
from korvex.shared.result import Ok


def py_fuse(outcomes, k=60, top_k=20):
    """Steps 3-9 of the fusion, as plain Python would write them."""
    scores, by_id = {}, {}
    for outcome in outcomes:
        if isinstance(outcome, BaseException) or not isinstance(outcome, Ok):
            continue
        for rank, chunk in enumerate(outcome.value):
            rrf_score = 1.0 / (k + rank + 1)
            scores[chunk.id] = scores.get(chunk.id, 0.0) + rrf_score
            by_id[chunk.id] = chunk
    if not by_id:
        return Ok([])
    ranked = sorted(scores.items(), key=lambda kv: kv[1], reverse=True)[:top_k]
    return Ok([by_id[cid].with_score(score) for cid, score in ranked])


class Fixed(BaseRetriever):
    def __init__(self, chunks):
        self.chunks = chunks

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        return Ok(self.chunks)


class PyHybrid:
    def __init__(self, retrievers, k=60):
        self._retrievers, self._k = retrievers, k

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        outcomes = await asyncio.gather(
            *[r.aretrieve(query, top_k=top_k, metadata_filter=metadata_filter)
              for r in self._retrievers], return_exceptions=True)
        return py_fuse(outcomes, self._k, top_k)


def lists():
    # Two lists of 50 chunks that share half their ids, as a dense and a sparse retriever might.
    a = [Chunk(id=f"doc-{i:04d}", content=f"text {i}", document_id="d", score=0.5)
         for i in range(50)]
    b = [Chunk(id=f"doc-{i:04d}", content=f"text {i}", document_id="d", score=0.5)
         for i in range(25, 75)]
    return a, b


def best_of(fn, n, rounds=7):
    best = 1e9
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, time.perf_counter() - t)
    return best / n * 1e6


def main():
    a, b = lists()
    outcomes = [Ok(a), Ok(b)]
    for top_k in (20, 50):
        native = HybridRetriever._fuse(outcomes, 60, top_k).value
        plain = py_fuse(outcomes, 60, top_k).value
        assert [(c.id, c.score) for c in native] == [(c.id, c.score) for c in plain]

    print(f"{'two 50-result lists':34} {'korvex µs':>10} {'Python µs':>10} {'speed-up':>9}")
    fuse = HybridRetriever._fuse
    for top_k in (0, 20, 50):
        k_us, p_us = 1e9, 1e9
        for _ in range(3):  # interleaved
            k_us = min(k_us, best_of(lambda: fuse(outcomes, 60, top_k), 5000, 3))
            p_us = min(p_us, best_of(lambda: py_fuse(outcomes, 60, top_k), 5000, 3))
        print(f"{f'fusion, top_k={top_k}':34} {k_us:10.2f} {p_us:10.2f} {p_us / k_us:9.1f}")

    hybrid = HybridRetriever([Fixed(a), Fixed(b)])
    plain = PyHybrid([Fixed(a), Fixed(b)])

    async def timed(r, n=3000):
        t = time.perf_counter()
        for _ in range(n):
            await r.aretrieve("q")
        return (time.perf_counter() - t) / n * 1e6

    async def whole():
        k_us, p_us = 1e9, 1e9
        for _ in range(5):
            k_us = min(k_us, await timed(hybrid))
            p_us = min(p_us, await timed(plain))
        return k_us, p_us

    k_us, p_us = asyncio.run(whole())
    print(f"{'aretrieve, two children, top_k=20':34} {k_us:10.2f} {p_us:10.2f} {p_us / k_us:9.1f}")


if __name__ == "__main__":
    main()
