"""TextChunker against the same algorithm in plain Python, in one run.

A 10 MB text (ASCII words, and a second text of the same length in code points with accented
letters and emoji) is cut with chunk size 1000 and overlap 100. The plain-Python version makes
the same chunks: a dataclass record per window with a uuid4 id, the window's text and a copy of
the document's metadata plus "chunk_start" and "chunk_end". Rows give chunks per second, each
row's best call over interleaved rounds (one korvex call, then one plain-Python call, so that
both meet the same machine); "relative" is korvex's rate over the row's.

Run: PYTHONPATH=build/dev python bench/bench_chunker.py [megabytes] [rounds]
"""

import random
import sys
import time
import uuid
from dataclasses import dataclass, field

from korvex.domain.entities.document import Document
from korvex.infrastructure.chunkers.text_chunker import TextChunker

SIZE, OVERLAP = 1000, 100


@dataclass
class PyChunk:
    id: str
    content: str
    document_id: str
    score: float = 0.0
    metadata: dict = field(default_factory=dict)


def py_chunk(document, size=SIZE, overlap=OVERLAP):
    text = document.content
    step = size - overlap
    chunks = []
    start = 0
    while start < len(text):
        end = min(start + size, len(text))
        chunks.append(PyChunk(id=str(uuid.uuid4()), content=text[start:end],
                              document_id=document.id,
                              metadata={**document.metadata, "chunk_start": start, "chunk_end": end}))
        if end == len(text):
            break
        start += step
    return chunks


def make_text(n_chars, alphabet):
    rng = random.Random(0)
    words = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(2, 10))) for _ in range(5000)]
    parts, total = [], 0
    while total < n_chars:
        w = rng.choice(words)
        parts.append(w)
        total += len(w) + 1
    return " ".join(parts)[:n_chars]


def interleaved_best(fns, rounds):
    """Best time of each function over rounds that call every function once, in turn."""
    times = [[] for _ in fns]
    outs = [None] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            outs[i] = fn()
            times[i].append(time.perf_counter() - t)
    return [(min(ts), out) for ts, out in zip(times, outs)]


def main():
    args = sys.argv[1:]
    megabytes = float(args[0]) if args else 10
    rounds = int(args[1]) if len(args) > 1 else 9
    n = int(megabytes * 1_000_000)
    chunker = TextChunker(chunk_size=SIZE, chunk_overlap=OVERLAP)
    print(f"chunk size {SIZE}, overlap {OVERLAP}, best of {rounds} rounds")
    print(f"{'':28}{'chunks':>8}{'chunks/s':>14}{'relative':>10}")
    ratios = []
    for label, alphabet in [("ascii", "abcdefghijklmnopqrstuvwxyz"),
                            ("accents+emoji", "abcdeéèàüß€😀🚀")]:
        doc = Document(id="doc", content=make_text(n, alphabet), metadata={"source": "bench.txt"})
        (kx_t, kx_out), (py_t, py_out) = interleaved_best(
            [lambda: chunker.chunk(doc), lambda: py_chunk(doc)], rounds)
        chunks = kx_out.value
        assert [(c.content, c.metadata) for c in chunks] == [(c.content, c.metadata) for c in py_out]
        count = len(chunks)
        print(f"{'korvex, ' + label:28}{count:8}{count / kx_t:14,.0f}{1.0:10.2f}")
        print(f"{'plain Python, ' + label:28}{count:8}{count / py_t:14,.0f}{py_t / kx_t:10.2f}")
        ratios.append(f"{label} {py_t / kx_t:.1f}x")
    print(f"{len(doc.content) / 1e6:.0f}M code points per text; korvex over plain Python: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
