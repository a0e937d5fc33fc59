"""InMemoryVectorStore search against one pass over the same bytes and against numpy, in one run.

For each store size (10,000 and 100,000 vectors of 384 doubles by default), top-20, one query at
a time, on one thread and on every processor the process may use:
  korvex     InMemoryVectorStore.asimilarity_search (query given as a list of floats)
  sum        the least work that reads the same bytes: one pass summing every component of a
             copy of the data held in the store's own buffer type, cut into blocks and spread
             over the store's worker pool exactly as a search of that buffer is (C++, GIL
             released, no Python per block: korvex._testing_search.OnePass, in the test
             extension that `make install` builds). It bounds what any search can reach on
             those threads; the search also reads the query beside every vector, so each core
             issues twice the loads that the sum does
  numpy      float64 matrix-vector product over row-normalised vectors (BLAS, limited to the
             same number of threads through threadpoolctl) + argpartition + sorting the top
Each thread count runs in its own process whose processor affinity allows that many processors
while the store's pool of worker threads is made, so that it is sized as it would be on such a
machine. The one-thread process then gets every processor back: it still searches on one thread,
but like any single-threaded program it may run on whichever processor is free (which is what
--busy compares against). Figures are medians over interleaved rounds (each round times every
row once per query); ratios are korvex over each baseline, measured in the same process.

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, set on some machines for older OpenBLAS builds, slow a
current numpy down: this script unsets both for its measuring processes only, and prints which
BLAS kernel numpy then runs. After each call OpenBLAS's threads spin for about 2**28 cycles
(a tenth of a second) by default: they then take the processors from whichever row runs next
(the store's helpers, the sum's) and, on a busy machine, from numpy itself (a 10,000-row
product on 8 threads measured 16 ms with them, 4 ms without). The measuring processes set
OPENBLAS_THREAD_TIMEOUT=20 (2**20 cycles, under a millisecond, like the store's own 0.2 ms
watch), so numpy keeps its threads warm between its own calls and leaves the next row alone.

--busy keeps every processor busy with spinning processes while measuring, to show that a search
on a machine whose cores are taken costs no more than one on a single thread.
A last process measures the memory the store holds per vector (resident set growth while adding).

Run: python bench/bench_vector_store.py [N,N,...] [DIM] [rounds] [--busy]
Needs numpy, threadpoolctl and a build with the test-only modules (make install).
"""

import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

K = 20
BATCH = 1000
QUERIES = 6


def now(coro):
    """Runs one of the store's operations, which never suspend, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the operation suspended")


def numpy_search(unit, q, k):
    scores = unit @ (q / np.sqrt(q @ q))
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top], kind="stable")]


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


def make_store(matrix):
    from korvex.domain.entities.chunk import Chunk
    from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

    store = InMemoryVectorStore()
    for i in range(0, len(matrix), BATCH):
        rows = matrix[i : i + BATCH]
        chunks = [Chunk(id=f"c{j}", content="", document_id="d") for j in range(i, i + len(rows))]
        assert type(now(store.aadd_chunks(chunks, rows.tolist()))).__name__ == "Ok"
    return store


def measure(n, dim, rounds, threads):
    """In a process limited to `threads` processors: median ms per search of each row."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:threads])
    from threadpoolctl import threadpool_info, threadpool_limits

    import korvex_testing  # noqa: F401  (the test build's extension: serves korvex._testing_search)
    from korvex._testing_search import OnePass

    rng = np.random.default_rng(0)
    matrix = rng.standard_normal((n, dim))
    unit = matrix / np.sqrt(np.einsum("ij,ij->i", matrix, matrix))[:, None]
    queries = [rng.standard_normal(dim) for _ in range(QUERIES - 1)]
    queries.append(matrix[3] + 1e-3 * rng.standard_normal(dim))
    qlists = [q.tolist() for q in queries]
    store = make_store(matrix)
    with threadpool_limits(limits=threads, user_api="blas"):
        for q, ql in zip(queries, qlists):
            got = [int(c.id[1:]) for c in now(store.asimilarity_search(embedding=ql, top_k=K)).value]
            assert got == numpy_search(unit, q, K).tolist(), "korvex and numpy disagree"
        if threads == 1:
            os.sched_setaffinity(0, allowed)  # the pool is made: one thread, on any processor

        one_pass = OnePass(matrix)
        assert abs(one_pass.sum(threads) - matrix.sum()) < 1e-6 * n * dim
        rows = {
            "korvex": lambda i: now(store.asimilarity_search(embedding=qlists[i], top_k=K)),
            "sum": lambda i: one_pass.sum(threads),
            "numpy": lambda i: numpy_search(unit, queries[i], K),
        }
        times = {name: [] for name in rows}
        for _ in range(rounds):
            for name, fn in rows.items():
                for i in range(QUERIES):
                    t = time.perf_counter()
                    fn(i)
                    times[name].append(time.perf_counter() - t)
        blas = [(i.get("internal_api"), i.get("architecture"), i.get("num_threads"))
                for i in threadpool_info() if i.get("user_api") == "blas"]
    print(json.dumps({"ms": {k: statistics.median(v) * 1e3 for k, v in times.items()},
                      "blas": blas}))


def memory_probe(n, dim):
    """In a fresh process: resident bytes per stored vector, for the store (its peak while adding
    in batches of BATCH lists of floats) and after adding."""
    from korvex.domain.entities.chunk import Chunk
    from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

    rng = np.random.default_rng(1)
    rng.standard_normal((BATCH, dim)).tolist()  # warm the allocator with one batch
    chunks = [Chunk(id=f"c{i}", content=f"chunk {i}", document_id=f"d{i // 10}") for i in range(n)]
    gc.collect()
    base = rss_bytes()
    store = InMemoryVectorStore()
    for i in range(0, n, BATCH):
        batch = rng.standard_normal((min(BATCH, n - i), dim)).tolist()
        assert type(now(store.aadd_chunks(chunks[i : i + BATCH], batch))).__name__ == "Ok"
        del batch
    gc.collect()
    peak, after = peak_rss_bytes(), rss_bytes()
    print(f"{(max(peak, after) - base) / n} {(after - base) / n}")


def child(args):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["OPENBLAS_THREAD_TIMEOUT"] = "20"
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                         env=env)
    if out.returncode:
        raise RuntimeError(out.stderr)
    return out.stdout


def spinners(count, seconds):
    code = f"import time\nend = time.time() + {seconds}\nwhile time.time() < end: pass\n"
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    sizes = [int(x) for x in args[0].split(",")] if args else [10_000, 100_000]
    dim = int(args[1]) if len(args) > 1 else 384
    rounds = int(args[2]) if len(args) > 2 else 7
    busy = "--busy" in sys.argv
    cpus = len(os.sched_getaffinity(0))
    print(f"search top-{K}, vectors of {dim} doubles, medians of {rounds} rounds x {QUERIES} "
          f"queries, {cpus} processors available" + (", every processor kept busy" if busy else ""))
    print(f"{'vectors':>9}{'threads':>8}{'korvex ms':>11}{'sum ms':>9}{'numpy ms':>10}"
          f"{'korvex/sum':>12}{'korvex/numpy':>14}")
    spinning = spinners(cpus, 3600) if busy else []
    korvex = {}
    try:
        blas = None
        for n in sizes:
            for threads in sorted({1, cpus}):
                r = json.loads(child(["--measure", str(n), str(dim), str(rounds), str(threads)]))
                ms, blas = r["ms"], r["blas"]
                korvex[n, threads] = ms["korvex"]
                print(f"{n:>9,}{threads:>8}{ms['korvex']:>11.2f}{ms['sum']:>9.2f}"
                      f"{ms['numpy']:>10.2f}{ms['korvex'] / ms['sum']:>12.2f}"
                      f"{ms['korvex'] / ms['numpy']:>14.2f}")
    finally:
        for p in spinning:
            p.kill()
            p.wait()
    print(f"numpy's BLAS (api, kernel, threads when limited): {blas}")
    if cpus > 1:
        print(f"korvex on {cpus} threads / korvex on one thread"
              + (" (same busy machine)" if busy else "") + ": "
              + ", ".join(f"{n:,}: {korvex[n, cpus] / korvex[n, 1]:.2f}" for n in sizes))
    n = sizes[-1]
    peak_b, final_b = map(float, child(["--memory", str(n), str(dim)]).split())
    print(f"memory per stored vector ({n:,}): store peak {peak_b:.0f} B, after adding "
          f"{final_b:.0f} B (8 x {dim} = {8 * dim} B; peak ratio {peak_b / (8 * dim):.3f})")


if __name__ == "__main__":
    if "--measure" in sys.argv:
        i = sys.argv.index("--measure")
        measure(*map(int, sys.argv[i + 1 : i + 5]))
    elif "--memory" in sys.argv:
        i = sys.argv.index("--memory")
        memory_probe(int(sys.argv[i + 1]), int(sys.argv[i + 2]))
    else:
        main()
