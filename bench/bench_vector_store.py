"""InMemoryVectorStore search against numpy, the memory bandwidth and LangChain, in one run.

Rows (top-20 among N stored vectors of DIM doubles, one query at a time; each row's
figure is its best call over interleaved rounds of six queries):
  korvex          InMemoryVectorStore.asimilarity_search (query given as a list of floats)
  numpy           the same cosine scoring over a float64 matrix with norms kept from the add
                  (BLAS matrix-vector product) and a stable top-k
  sum, 1 thread   one pass summing the same amount of data (numpy, one thread)
  sum, N threads  the same pass split over every processor (numpy releases the GIL)
  langchain       langchain_core's InMemoryVectorStore.similarity_search_by_vector, when
                  langchain-core is installed (pip install langchain-core; skipped otherwise)
The "relative" column is each row's time over korvex's. A second process measures the memory
that the store holds per vector (resident set growth while adding, peak included).

Run: PYTHONPATH=build/dev python bench/bench_vector_store.py [N] [DIM] [rounds]
"""

import gc
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from korvex.domain.entities.chunk import Chunk
from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

K = 20
BATCH = 1000


def now(coro):
    """Runs one of the store's operations, which never suspend, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the operation suspended")


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def numpy_search(matrix, norms, q, k):
    scores = (matrix @ q) / (norms * np.sqrt(q @ q))
    top = np.argpartition(-scores, k)[:k]
    cut = scores[top].min()
    cand = np.flatnonzero(scores >= cut)  # every tie of the k-th score, in storage order
    return cand[np.argsort(-scores[cand], kind="stable")][:k]


def make_chunks(n):
    return [Chunk(id=f"c{i}", content=f"chunk {i}", document_id=f"d{i // 10}") for i in range(n)]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    """VmHWM: this process's own peak (ru_maxrss would carry the parent's over the exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def memory_probe(n, dim):
    """In a fresh process: resident bytes per stored vector, for the chunk records and for the
    store (its peak while adding in batches of BATCH lists of floats)."""
    rng = np.random.default_rng(1)
    rng.standard_normal((BATCH, dim)).tolist()  # warm the allocator with one batch
    gc.collect()
    base = rss_bytes()
    chunks = make_chunks(n)
    gc.collect()
    with_chunks = rss_bytes()
    store = InMemoryVectorStore()
    for i in range(0, n, BATCH):
        batch = rng.standard_normal((min(BATCH, n - i), dim)).tolist()
        assert type(now(store.aadd_chunks(chunks[i : i + BATCH], batch))).__name__ == "Ok"
        del batch
    gc.collect()
    peak = peak_rss_bytes()
    after = rss_bytes()
    print(f"{(with_chunks - base) / n} {(max(peak, after) - with_chunks) / n} {(after - with_chunks) / n}")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    n = int(args[0]) if args else 100_000
    dim = int(args[1]) if len(args) > 1 else 384
    rounds = int(args[2]) if len(args) > 2 else 10
    print(f"search top-{K} among {n:,} vectors of {dim} doubles ({n * dim * 8 / 1e6:.0f} MB), "
          f"best of {rounds} rounds, {os.cpu_count()} processors")

    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((n, dim))
    matrix[7] = matrix[3] * 2.0  # exact ties keep storage order
    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    queries = [rng.standard_normal(dim) for _ in range(5)]
    queries.append(matrix[3] + 1e-3 * rng.standard_normal(dim))
    chunks = make_chunks(n)

    vectors = matrix.tolist()
    store = InMemoryVectorStore()
    t = time.perf_counter()
    for i in range(0, n, BATCH):
        now(store.aadd_chunks(chunks[i : i + BATCH], vectors[i : i + BATCH]))
    add_s = time.perf_counter() - t

    for q in queries:
        got = [int(c.id[1:]) for c in now(store.asimilarity_search(embedding=q.tolist(), top_k=K)).value]
        assert got == numpy_search(matrix, norms, q, K).tolist(), "korvex and numpy disagree"

    qlists = [q.tolist() for q in queries]
    workers = os.cpu_count() or 1
    slices = np.array_split(matrix, workers)
    pool = ThreadPoolExecutor(workers)
    tasks = {
        "korvex": lambda i: now(store.asimilarity_search(embedding=qlists[i], top_k=K)),
        "numpy": lambda i: numpy_search(matrix, norms, queries[i], K),
        "sum, 1 thread": lambda i: matrix.sum(),
        f"sum, {workers} threads": lambda i: list(pool.map(np.sum, slices)),
    }
    # Interleaved: every round times each row once per query; a row's figure is its best call.
    rows = dict.fromkeys(tasks, float("inf"))
    for _ in range(rounds):
        for name, fn in tasks.items():
            for i in range(len(queries)):
                t = time.perf_counter()
                fn(i)
                rows[name] = min(rows[name], time.perf_counter() - t)
    pool.shutdown()

    try:
        from langchain_core.embeddings import Embeddings
        from langchain_core.vectorstores import InMemoryVectorStore as LangChainStore
    except ImportError:
        LangChainStore = None
    if LangChainStore is not None:

        class Given(Embeddings):
            def embed_documents(self, texts):
                return [vectors[int(t[1:])] for t in texts]

            def embed_query(self, text):
                raise NotImplementedError

        lc = LangChainStore(embedding=Given())
        for i in range(0, n, 10_000):
            ids = [f"c{j}" for j in range(i, min(n, i + 10_000))]
            lc.add_texts(ids, ids=ids)
        q = queries[0].tolist()
        found = lc.similarity_search_by_vector(q, k=K)
        assert {d.id for d in found} == {f"c{j}" for j in numpy_search(matrix, norms, queries[0], K)}
        rows["langchain"] = best(lambda: lc.similarity_search_by_vector(q, k=K), max(1, rounds // 3))
        del lc
    del vectors

    base = rows["korvex"]
    print(f"{'':18}{'ms/search':>12}{'relative':>10}")
    for name, t in rows.items():
        print(f"{name:18}{t * 1e3:12.2f}{t / base:10.2f}")
    if "langchain" not in rows:
        print("langchain         skipped: langchain-core is not installed")
    print(f"add: {add_s:.2f} s for {n:,} vectors from lists ({add_s / n * 1e6:.1f} us each)")

    probe = subprocess.run([sys.executable, __file__, "--memory", str(n), str(dim)],
                           capture_output=True, text=True, check=True)
    chunk_b, peak_b, final_b = map(float, probe.stdout.split())
    print(f"memory per stored vector: store peak {peak_b:.0f} B, after adding {final_b:.0f} B "
          f"(8 x {dim} = {8 * dim} B; peak ratio {peak_b / (8 * dim):.3f}); "
          f"chunk record {chunk_b:.0f} B")
    print(f"ratios: numpy/korvex {rows['numpy'] / base:.2f}, "
          f"korvex/sum 1 thread {base / rows['sum, 1 thread']:.2f}, "
          f"korvex/sum {workers} threads {base / rows[f'sum, {workers} threads']:.2f}"
          + (f", langchain/korvex {rows['langchain'] / base:.0f}" if "langchain" in rows else ""))


if __name__ == "__main__":
    if "--memory" in sys.argv:
        i = sys.argv.index("--memory")
        memory_probe(int(sys.argv[i + 1]), int(sys.argv[i + 2]))
    else:
        main()
