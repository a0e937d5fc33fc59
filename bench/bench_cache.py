"""CachedEmbedder: the hit path of embed_query against a Python dict lookup of the same key
(SHA-256 hex of the text, as the cache keys it), and the memory that one cached 384-dimension
vector costs.

Prints ns per hit (best of several rounds, interleaved) with the ratio to the dict lookup in the
"relative" column, a pure-Python caching embedder's hit for reference, and bytes per entry: the
vector itself, the native table's entry (glibc heap in use, read through mallinfo2) and the
entry of a Python dict {key: (vector, stamp)} (tracemalloc).
"""

import asyncio
import ctypes
import gc
import hashlib
import sys
import time
import tracemalloc

from korvex.domain.interfaces.embedder import BaseEmbedder
from korvex.infrastructure.cache import CachedEmbedder
from korvex.shared.result import Ok

DIM = 384
TEXT = "What is the capital of France? Answer in one sentence."


class Inner(BaseEmbedder):
    def __init__(self, vectors=None):
        self.vectors = vectors

    async def embed_query(self, text):
        return Ok([0.1] * DIM)

    async def embed_documents(self, texts):
        return Ok(self.vectors[: len(texts)] if self.vectors else [[0.1] * DIM for _ in texts])


class PyCachedEmbedder:
    """The same hit path in plain Python."""

    def __init__(self, inner, ttl_seconds=0.0):
        self._inner, self._ttl, self._cache = inner, ttl_seconds, {}

    def _key(self, text):
        return hashlib.sha256(text.encode("utf-8")).hexdigest()

    def _is_fresh(self, stored_at):
        return self._ttl <= 0 or time.monotonic() - stored_at < self._ttl

    async def embed_query(self, text):
        entry = self._cache.get(self._key(text))
        if entry is not None and self._is_fresh(entry[1]):
            return Ok(entry[0])
        result = await self._inner.embed_query(text)
        if isinstance(result, Ok):
            self._cache[self._key(text)] = (result.value, time.monotonic())
        return result


def timing(n=200_000, rounds=7):
    cached = CachedEmbedder(Inner())
    py = PyCachedEmbedder(Inner())
    table = {}

    async def go():
        await cached.embed_query(TEXT)
        await py.embed_query(TEXT)
        table[hashlib.sha256(TEXT.encode()).hexdigest()] = ([0.1] * DIM, 0.0)
        sha = hashlib.sha256
        best = {"korvex": 1e9, "dict": 1e9, "python": 1e9}
        for _ in range(rounds):
            t = time.perf_counter()
            for _ in range(n):
                await cached.embed_query(TEXT)
            best["korvex"] = min(best["korvex"], time.perf_counter() - t)
            t = time.perf_counter()
            for _ in range(n):
                table.get(sha(TEXT.encode("utf-8")).hexdigest())
            best["dict"] = min(best["dict"], time.perf_counter() - t)
            t = time.perf_counter()
            for _ in range(n):
                await py.embed_query(TEXT)
            best["python"] = min(best["python"], time.perf_counter() - t)
        return {k: v / n * 1e9 for k, v in best.items()}

    return asyncio.run(go())


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory(n=5000):
    vectors = [[float(i) + j / DIM for j in range(DIM)] for i in range(n)]
    texts = [f"text number {i}" for i in range(n)]
    vector_bytes = sys.getsizeof(vectors[0]) + DIM * sys.getsizeof(1.0)
    cached = CachedEmbedder(Inner(vectors), max_size=n)
    gc.collect()
    before = heap_in_use()
    asyncio.run(cached.embed_documents(texts))
    gc.collect()
    native_entry = (heap_in_use() - before) / n
    assert cached.cache_size() == n

    tracemalloc.start()
    start = tracemalloc.get_traced_memory()[0]
    table = {hashlib.sha256(t.encode()).hexdigest(): (v, time.monotonic())
             for t, v in zip(texts, vectors)}
    dict_entry = (tracemalloc.get_traced_memory()[0] - start) / n
    tracemalloc.stop()
    del table
    return vector_bytes, native_entry, dict_entry


def main():
    t = timing()
    print(f"{'embed_query hit':34} {'ns':>8} {'relative':>9}")
    print(f"{'Python dict lookup (sha256 key)':34} {t['dict']:8.1f} {1.0:9.2f}")
    print(f"{'CachedEmbedder (korvex)':34} {t['korvex']:8.1f} {t['korvex'] / t['dict']:9.2f}")
    print(f"{'pure-Python caching embedder':34} {t['python']:8.1f} {t['python'] / t['dict']:9.2f}")
    vector_bytes, native_entry, dict_entry = memory()
    print()
    print(f"memory per cached {DIM}-d vector: {vector_bytes + native_entry:.0f} B "
          f"(the vector {vector_bytes} B + the native entry {native_entry:.0f} B); "
          f"a Python dict entry (hex key, (vector, stamp)) costs {dict_entry:.0f} B")


if __name__ == "__main__":
    main()
