"""Each database store against its own client called directly, in one run.

For every store: the insert of N chunks (10,000 by default; DIM-float vectors, 384 by default,
written in batches of 1,000) into a fresh collection, and a top-20 search; each once through
korvex's store and once through the store's client called directly with the same records and
arguments (the records built the way a user of the client would build them). Both sides run
interleaved, on the same database kind, in the same process; insert figures are the best of
two rounds, search figures the median of the rounds' calls. "relative" is korvex's time over the
direct client's (target: at most 1.1).

The databases are the ones the tests use: Chroma PersistentClient and Milvus Lite in temporary
directories, Qdrant's local mode, a throw-away PostgreSQL cluster with pgvector, the fake
Pinecone server and the in-memory Weaviate stand-in client of tests/servers.

Run: python bench/bench_database_stores.py [N] [DIM] [kind ...]
"""

import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")

from korvex.domain.entities.chunk import Chunk  # noqa: E402

K = 20
BATCH = 1000
KINDS = ("chroma", "milvus", "pgvector", "pinecone", "qdrant", "weaviate")


def records(n, dim, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, dim)).tolist()
    chunks = [Chunk(id=str(uuid.UUID(int=int(rng.integers(1 << 62)) << 64 | i)),
                    content=f"chunk {i}", document_id=f"doc-{i // 10}",
                    metadata={"doc": i // 10, "lang": "en" if i % 3 else "de"})
              for i in range(n)]
    return chunks, vectors


def batches(chunks, vectors):
    for i in range(0, len(chunks), BATCH):
        yield chunks[i:i + BATCH], vectors[i:i + BATCH]


def vector_text(v):
    return "[" + ", ".join(map(repr, v)) + "]"


class Bench:
    """One kind: `store(i)` a fresh korvex store, `direct(i)` a fresh direct target, and the
    operations on each. Async operations are awaited on `loop`."""

    def __init__(self, kind, tmp, loop):
        self.kind, self.tmp, self.loop = kind, tmp, loop
        self.run = loop.run_until_complete
        getattr(self, f"setup_{kind}")()

    # --- korvex side, the same for every kind
    async def store_insert(self, store, chunks, vectors):
        for c, v in batches(chunks, vectors):
            result = await store.aadd_chunks(c, v)
            assert type(result).__name__ == "Ok", result

    async def store_search(self, store, q):
        result = await store.asimilarity_search(embedding=q, top_k=K)
        assert type(result).__name__ == "Ok" and len(result.value) == K, result
        return result.value

    # --- Chroma
    def setup_chroma(self):
        import chromadb

        from korvex.infrastructure.vector_stores import ChromaVectorStore

        self.client = chromadb.PersistentClient(path=str(self.tmp / "direct-chroma"))
        self.store = lambda i: ChromaVectorStore(collection=f"korvex{i}",
                                                 path=str(self.tmp / "korvex-chroma"))
        self.direct = lambda i: self.client.get_or_create_collection(name=f"direct{i}")

        def insert(coll, chunks, vectors):
            for c, v in batches(chunks, vectors):
                coll.upsert(ids=[x.id for x in c], embeddings=v,
                            documents=[x.content for x in c],
                            metadatas=[{"document_id": x.document_id, **x.metadata} for x in c])

        self.direct_insert = insert
        self.direct_search = lambda coll, q: coll.query(
            query_embeddings=[q], n_results=K, where=None,
            include=["documents", "metadatas", "distances"])

    # --- Milvus Lite
    def setup_milvus(self):
        from pymilvus import MilvusClient

        from korvex.infrastructure.vector_stores import MilvusVectorStore

        uri = str(self.tmp / "milvus.db")
        self.client = MilvusClient(uri=uri)

        def direct(i):
            self.client.create_collection(collection_name=f"direct{i}", dimension=self.dim,
                                          auto_id=False, id_type="string", max_length=65535)
            return f"direct{i}"

        self.store = lambda i: MilvusVectorStore(collection=f"korvex{i}", uri=uri, dim=self.dim)
        self.direct = direct

        def insert(name, chunks, vectors):
            for c, v in batches(chunks, vectors):
                rows = [{"id": x.id, "vector": vec, "content": x.content,
                         "document_id": x.document_id, "metadata_json": json.dumps(x.metadata),
                         **x.metadata} for x, vec in zip(c, v)]
                self.client.insert(collection_name=name, data=rows)

        self.direct_insert = insert
        self.direct_search = lambda name, q: self.client.search(
            collection_name=name, data=[q], limit=K,
            output_fields=["content", "document_id", "metadata_json"])

    # --- PostgreSQL with pgvector
    def setup_pgvector(self):
        import asyncpg

        from korvex.infrastructure.vector_stores import PgVectorStore
        from servers.postgres import PostgresCluster

        self.cluster = PostgresCluster()
        dsn = self.cluster.__enter__().dsn
        self.cluster_dsn = dsn
        self.pool = self.run(asyncpg.create_pool(dsn))
        self.run(self.pool.execute("CREATE EXTENSION IF NOT EXISTS vector;"))

        def store(i):
            cls = type(f"Store{i}", (PgVectorStore,), {"TABLE": f"korvex{i}"})
            s = cls(dsn=dsn)
            self.run(s.adelete([]))  # makes the pool and the table, outside the timing
            return s

        def direct(i):
            self.run(self.pool.execute(
                f"CREATE TABLE direct{i} (id TEXT PRIMARY KEY, content TEXT NOT NULL, "
                "document_id TEXT NOT NULL, embedding vector, metadata JSONB DEFAULT '{}'::jsonb)"))
            return f"direct{i}"

        async def insert(table, chunks, vectors):
            statement = (f"INSERT INTO {table} (id, content, document_id, embedding, metadata) "
                         "VALUES ($1, $2, $3, $4::vector, $5::jsonb) ON CONFLICT (id) DO UPDATE "
                         "SET content=EXCLUDED.content, document_id=EXCLUDED.document_id, "
                         "embedding=EXCLUDED.embedding, metadata=EXCLUDED.metadata")
            for c, v in batches(chunks, vectors):
                await self.pool.executemany(statement, [
                    (x.id, x.content, x.document_id, vector_text(vec), json.dumps(x.metadata))
                    for x, vec in zip(c, v)])

        async def search(table, q):
            return await self.pool.fetch(
                f"SELECT id, content, document_id, metadata, 1 - (embedding <=> $1::vector) AS "
                f"score FROM {table} ORDER BY embedding <=> $1::vector LIMIT $2",
                vector_text(q), K)

        self.store, self.direct, self.direct_insert, self.direct_search = (store, direct, insert,
                                                                           search)

    # --- Pinecone (fake server)
    def setup_pinecone(self):
        from pinecone import Pinecone

        from korvex.infrastructure.vector_stores import PineconeVectorStore
        from servers.fake_pinecone import FakePinecone

        self.server = FakePinecone().start()
        os.environ["PINECONE_CONTROLLER_HOST"] = self.server.url
        index = Pinecone(api_key="bench-key").Index("bench")
        self.store = lambda i: PineconeVectorStore("bench", "bench-key", namespace=f"korvex{i}")
        self.direct = lambda i: f"direct{i}"

        def insert(ns, chunks, vectors):
            for c, v in batches(chunks, vectors):
                index.upsert(vectors=[(x.id, vec, {"content": x.content,
                                                   "document_id": x.document_id, **x.metadata})
                                      for x, vec in zip(c, v)], namespace=ns)

        self.direct_insert = insert
        self.direct_search = lambda ns, q: index.query(vector=q, top_k=K, include_metadata=True,
                                                       namespace=ns, filter=None)

    # --- Qdrant (local mode)
    def setup_qdrant(self):
        from qdrant_client import AsyncQdrantClient
        from qdrant_client.models import Distance, PointStruct, VectorParams

        from korvex.infrastructure.vector_stores import QdrantVectorStore

        self.client = AsyncQdrantClient(location=":memory:")
        self.store = lambda i: QdrantVectorStore(f"korvex{i}", url=":memory:",
                                                 api_key=f"bench{i}")
        self.direct = lambda i: f"direct{i}"

        async def insert(name, chunks, vectors):
            await self.client.create_collection(
                collection_name=name, vectors_config=VectorParams(size=len(vectors[0]),
                                                                  distance=Distance.COSINE))
            for c, v in batches(chunks, vectors):
                await self.client.upsert(collection_name=name, points=[
                    PointStruct(id=x.id, vector=vec, payload={"content": x.content,
                                                              "document_id": x.document_id,
                                                              **x.metadata})
                    for x, vec in zip(c, v)])

        self.direct_insert = insert
        self.direct_search = lambda name, q: self.client.query_points(collection_name=name,
                                                                      query=q, limit=K)

    # --- Weaviate (stand-in client)
    def setup_weaviate(self):
        import weaviate
        from weaviate.classes.query import MetadataQuery

        from korvex.infrastructure.vector_stores import WeaviateVectorStore
        from servers.weaviate_standin import StandInClient

        weaviate.connect_to_custom = lambda **kw: StandInClient(**kw)
        self.store = lambda i: WeaviateVectorStore(f"Korvex{i}", url=f"http://bench{i}:8080")
        client = StandInClient()
        self.direct = lambda i: client.collections.get(f"Direct{i}")

        async def insert(coll, chunks, vectors):
            ids = []
            for x, vec in zip(chunks, vectors):
                stored = await coll.data.insert(properties={"content": x.content,
                                                            "document_id": x.document_id,
                                                            **x.metadata},
                                                vector=vec, uuid=x.id)
                ids.append(str(stored))
            return ids

        self.direct_insert = insert
        self.direct_search = lambda coll, q: coll.query.near_vector(
            near_vector=q, limit=K, return_metadata=MetadataQuery(score=True, distance=True))

    def close(self):
        if self.kind == "pgvector":
            self.run(self.pool.close())
            self.cluster.__exit__(None, None, None)
        if self.kind == "pinecone":
            self.server.stop()


async def timed(call):
    """Seconds that `call()` takes, awaiting its result when it is awaitable."""
    t = time.perf_counter()
    result = call()
    if hasattr(result, "__await__"):
        await result
    return time.perf_counter() - t


def measure(kind, n, dim, tmp):
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    b = Bench.__new__(Bench)
    b.dim = dim
    tmp.mkdir(parents=True, exist_ok=True)
    b.__init__(kind, tmp, loop)
    try:
        chunks, vectors = records(n, dim, 1)
        pairs = [(b.store(r), b.direct(r)) for r in range(2)]  # made outside the timing
        queries = np.random.default_rng(2).standard_normal((24, dim)).tolist()
        if kind in ("pinecone", "weaviate", "milvus"):  # slow scoring: fewer rounds
            queries = queries[:6]

        # Both sides run inside one coroutine on one loop, as an application's code would.
        async def run():
            inserts = {"korvex": [], "direct": []}
            for r, (s, d) in enumerate(pairs):  # each side goes first once
                sides = [("korvex", lambda: b.store_insert(s, chunks, vectors)),
                         ("direct", lambda: b.direct_insert(d, chunks, vectors))]
                for side, call in sides[::1 if r == 0 else -1]:
                    inserts[side].append(await timed(call))
            s, d = pairs[-1]
            await timed(lambda: b.store_search(s, queries[0]))  # warm both sides once
            await timed(lambda: b.direct_search(d, queries[0]))
            searches = {"korvex": [], "direct": []}
            for q in queries:
                searches["korvex"].append(await timed(lambda: b.store_search(s, q)))
                searches["direct"].append(await timed(lambda: b.direct_search(d, q)))
            return (min(inserts["korvex"]), min(inserts["direct"]),
                    statistics.median(searches["korvex"]), statistics.median(searches["direct"]))

        return loop.run_until_complete(run())
    finally:
        b.close()
        loop.close()


def main():
    args = sys.argv[1:]
    n = int(args[0]) if args and args[0].isdigit() else 10_000
    dim = int(args[1]) if len(args) > 1 and args[1].isdigit() else 384
    kinds = [a for a in args if not a.isdigit()] or list(KINDS)
    print(f"insert of {n:,} chunks ({dim} floats, batches of {BATCH:,}) and top-{K} search; "
          "korvex store vs its client called directly")
    print(f"{'store':10}{'insert s':>10}{'direct s':>10}{'relative':>10}"
          f"{'search ms':>11}{'direct ms':>11}{'relative':>10}")
    with tempfile.TemporaryDirectory(prefix="korvex-bench-") as tmp:
        for kind in kinds:
            ki, di, ks, ds = measure(kind, n, dim, Path(tmp) / kind)
            print(f"{kind:10}{ki:10.2f}{di:10.2f}{ki / di:10.2f}"
                  f"{ks * 1e3:11.2f}{ds * 1e3:11.2f}{ks / ds:10.2f}", flush=True)


if __name__ == "__main__":
    main()
