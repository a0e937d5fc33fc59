"""Checkpointers against the raw work they stand on, with a run state of 10 messages and 20 chunks.

Prints µs per operation (best of several rounds) and the ratio korvex / baseline in the
"relative" column, all measured in this run:
- SQLite `aput` / `aget` (encode + connect + one statement + commit + close, then decode) against
  one raw INSERT OR REPLACE / SELECT of the same bytes on the same file, each with its own
  connection as well; targets <= 1.2x and <= 4x.
- Redis `aput` / `aget` against raw SET EX / GET of the same bytes through redis.asyncio on the same
  server (started here: Debian's redis-server, no persistence); target <= 1.5x. Skipped, and said
  so, when redis-server or the redis package is missing.
- The in-memory checkpointer's `aput` + `aget` against a pickle round trip of the same state;
  target <= 1.5x.
- The checkpoint encoding itself against pickle.dumps / pickle.loads (for reference).
"""

import asyncio
import os
import pickle
import sqlite3
import sys
import tempfile
import time

import pydantic

from korvex.application.graph.state import RAGState
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.config import AgentConfig, OutputConfig, OutputMode, RetrievalConfig
from korvex.domain.entities.query import MetadataFilter, Query, QueryContext
from korvex.infrastructure.checkpointers import InMemoryCheckpointer, SqliteCheckpointer
from korvex.infrastructure.checkpointers.sqlite import _decode, _encode
from korvex.shared.events import PipelineWarning

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))


class Answer(pydantic.BaseModel):
    title: str
    score: float = 0.0


def make_state():
    return RAGState(
        query_context=QueryContext(
            query=Query(text="How do I rotate the API keys?", session_id="s-1"),
            session_id="s-1",
            history=[{"role": "user" if i % 2 == 0 else "assistant",
                      "content": f"message {i}: " + "words of the conversation " * 8}
                     for i in range(10)]),
        agent_config=AgentConfig(name="agent", prompt_name="default-rag",
                                 retrieval=RetrievalConfig(),
                                 output=OutputConfig(schema=Answer, mode=OutputMode.BEST_EFFORT)),
        metadata_filter=MetadataFilter(must={"lang": "en"}),
        chunks=[Chunk(id=f"doc-{i // 4}-chunk-{i}", content=f"retrieved passage {i}: " + "text of the source " * 40,
                      document_id=f"doc-{i // 4}", score=1.0 / (i + 1),
                      metadata={"page": i, "source": "handbook.pdf", "section": "security"})
                for i in range(20)],
        reranker_scores={f"doc-{i // 4}-chunk-{i}": 0.9 - i / 50 for i in range(20)},
        answer="Rotate them from the console under Settings, then redeploy.",
        structured_answer=Answer(title="rotation", score=0.8),
        warnings=[PipelineWarning(message="Reranking failed: timeout", stage="rerank")],
        extra={"route": "docs", "timings": [1.5, 2.25, 3.0]},
    )


def best(fn, number, repeat=5):
    """Best µs per call of fn() over `repeat` rounds of `number` calls."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append(time.perf_counter() - start)
    return min(times) / number * 1e6


def pair(ours, base, number, repeat=7):
    """Best µs per call of each of two functions, their rounds interleaved so that both see the
    same load of the machine."""
    a, b = [], []
    for _ in range(repeat):
        a.append(best(ours, number, 1))
        b.append(best(base, number, 1))
    return min(a), min(b)


def best_async(make_coro, number, repeat=5):
    async def rounds():
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            for _ in range(number):
                await make_coro()
            times.append(time.perf_counter() - start)
        return min(times) / number * 1e6

    return asyncio.run(rounds())


def drive(coro):
    """Runs a coroutine that never suspends to its end, without an event loop."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("suspended")


def sqlite_rows(state, blob):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        cp = SqliteCheckpointer(path)

        def raw_put():
            conn = sqlite3.connect(path)
            with conn:
                conn.execute("INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)",
                             ("raw", blob))
            conn.close()

        def raw_get():
            conn = sqlite3.connect(path)
            with conn:
                row = conn.execute("SELECT state FROM checkpoints WHERE thread_id = ?",
                                   ("raw",)).fetchone()
            conn.close()
            return row[0]

        raw_put()
        drive(cp.aput("t", state))
        # a commit syncs the disk: few saves per round
        put, put_raw = pair(lambda: drive(cp.aput("t", state)), raw_put, 10, repeat=6)
        get, get_raw = pair(lambda: drive(cp.aget("t")), raw_get, 300)
        rows.append(("SQLite aput vs raw INSERT OR REPLACE", put, put_raw, 1.2))
        rows.append(("SQLite aget vs raw SELECT", get, get_raw, 4.0))
    return rows


def redis_rows(state, blob):
    try:
        import redis.asyncio as aioredis
    except ImportError:
        print("(Redis rows skipped: the redis package is not installed; `make clients`)")
        return []
    from servers.redis_server import MISSING, RedisServer
    if not RedisServer.available():
        print(f"(Redis rows skipped: {MISSING})")
        return []
    from korvex.infrastructure.checkpointers import RedisCheckpointer

    with tempfile.TemporaryDirectory() as tmp:
        server = RedisServer.start(tmp)
        try:
            async def measure():
                cp = RedisCheckpointer(server.url)
                raw = aioredis.from_url(server.url)
                await cp.aput("t", state)
                await raw.setex("raw", 86400, blob)

                async def timed(ours, base, number=300, repeat=7):
                    a, b = [], []
                    for _ in range(repeat):
                        for make, out in ((ours, a), (base, b)):
                            start = time.perf_counter()
                            for _ in range(number):
                                await make()
                            out.append(time.perf_counter() - start)
                    return min(a) / number * 1e6, min(b) / number * 1e6

                put, put_raw = await timed(lambda: cp.aput("t", state),
                                           lambda: raw.setex("raw", 86400, blob))
                get, get_raw = await timed(lambda: cp.aget("t"), lambda: raw.get("raw"))
                await cp._redis.aclose()
                await raw.aclose()
                return put, put_raw, get, get_raw

            put, put_raw, get, get_raw = asyncio.run(measure())
        finally:
            server.stop()
    return [("Redis aput vs raw SET EX", put, put_raw, 1.5),
            ("Redis aget vs raw GET", get, get_raw, 1.5)]


def memory_rows(state):
    cp = InMemoryCheckpointer()

    async def put_get():
        await cp.aput("t", state)
        return await cp.aget("t")

    ours = best_async(put_get, 20000)
    base = best_async(_pickle_round_trip(state), 20000)
    return [("in-memory aput+aget vs pickle round trip", ours, base, 1.5)]


def _pickle_round_trip(state):
    async def trip():
        return pickle.loads(pickle.dumps(state, pickle.HIGHEST_PROTOCOL))

    return trip


def main():
    state = make_state()
    blob = _encode(state)
    assert _decode(blob) is not None
    rows = []
    rows += sqlite_rows(state, blob)
    rows += redis_rows(state, blob)
    rows += memory_rows(state)
    pickled = pickle.dumps(state, pickle.HIGHEST_PROTOCOL)
    rows.append(("checkpoint encode vs pickle.dumps", best(lambda: _encode(state), 5000),
                 best(lambda: pickle.dumps(state, pickle.HIGHEST_PROTOCOL), 5000), None))
    rows.append(("checkpoint decode vs pickle.loads", best(lambda: _decode(blob), 5000),
                 best(lambda: pickle.loads(pickled), 5000), None))
    print(f"state: 10 messages, 20 chunks; encoded {len(blob)} bytes, pickled {len(pickled)} bytes")
    print(f"{'operation':44} {'korvex µs':>10} {'baseline µs':>12} {'relative':>9} {'target':>7}")
    failed = False
    for name, ours, base, target in rows:
        ratio = ours / base
        mark = "" if target is None else f"<= {target}"
        print(f"{name:44} {ours:10.2f} {base:12.2f} {ratio:9.2f} {mark:>7}")
        failed |= target is not None and ratio > target
    if failed:
        print("some ratios are above their targets")


if __name__ == "__main__":
    main()
