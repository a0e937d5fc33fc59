"""PgVectorStore: its statements and parameters (through a recording pool), then the real thing
against a throw-away PostgreSQL cluster with pgvector that the session fixture starts."""

import asyncio
import json

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter as F
from korvex.infrastructure.vector_stores.pgvector import (PgVectorStore, _PgPoolManager,
                                                          _build_pgvector_where)

WHERE = [
    ("none", None, "", []),
    ("all empty", F(), "", []),
    ("two must, must_not, two should",
     F(must={"a": "x", "b": 1}, must_not={"c": True}, should={"d": None, "e": [1]}),
     "metadata @> $1::jsonb AND metadata @> $2::jsonb AND NOT (metadata @> $3::jsonb) AND "
     "(metadata @> $4::jsonb OR metadata @> $5::jsonb)",
     ['{"a": "x"}', '{"b": 1}', '{"c": true}', '{"d": null}', '{"e": [1]}']),
    ("one should in parentheses", F(should={"lang": "en"}), "(metadata @> $1::jsonb)",
     ['{"lang": "en"}']),
    ("non-ASCII is escaped", F(must={"k": "é"}), "metadata @> $1::jsonb", ['{"k": "\\u00e9"}']),
]


@pytest.mark.parametrize("flt, cond, params", [c[1:] for c in WHERE], ids=[c[0] for c in WHERE])
def test_where(flt, cond, params):
    assert _build_pgvector_where(flt) == (cond, params)


class RecordingPool:
    def __init__(self, rows=()):
        self.calls, self.rows = [], list(rows)

    async def fetch(self, *args):
        self.calls.append(("fetch", args))
        return self.rows

    async def executemany(self, *args):
        self.calls.append(("executemany", args))

    async def execute(self, *args):
        self.calls.append(("execute", args))


def recording(rows=()):
    pool = RecordingPool(rows)

    class Recorded(PgVectorStore):
        async def _get_pool(self):
            return pool

    return Recorded(), pool


SEARCH = ("SELECT id, content, document_id, metadata,\n1 - (embedding <=> ${v}::vector) AS score\n"
          "FROM korvex_chunks\n{where}\nORDER BY embedding <=> ${v}::vector\nLIMIT ${l};")


def test_statements_and_parameters():
    store, pool = recording([{"id": "a", "content": "c", "document_id": "d", "score": 1,
                              "metadata": '{"k": "v"}'},
                             {"id": "b", "content": "", "document_id": "", "score": 0.5,
                              "metadata": None}])

    async def main():
        hits = (await store.asimilarity_search(embedding=[1, 0.5, 1e-5, 2.5e16], top_k=7)).value
        assert [(h.id, h.score, h.metadata) for h in hits] == [("a", 1.0, {"k": "v"}),
                                                               ("b", 0.5, {})]
        assert type(hits[0].score) is float
        await store.asimilarity_search(embedding=[0.0], top_k=2,
                                       metadata_filter=F(must={"a": 1}, should={"b": 2}))
        chunk = Chunk(id="i", content="c", document_id="d", metadata={"é": [1, None]})
        assert (await store.aadd_chunks([chunk], [[0.25, -3]])).value == ["i"]
        await store.adelete(("x", "y"))

    asyncio.run(main())
    (_, first), (_, second), (_, upsert), (_, delete) = pool.calls
    assert first == (SEARCH.format(v=1, l=2, where=""), "[1.0, 0.5, 1e-05, 2.5e+16]", 7)
    assert second == (SEARCH.format(v=3, l=4, where="WHERE metadata @> $1::jsonb AND "
                                    "(metadata @> $2::jsonb)"), '{"a": 1}', '{"b": 2}', "[0.0]", 2)
    assert upsert == ("INSERT INTO korvex_chunks (id, content, document_id, embedding, metadata)\n"
                      "VALUES ($1, $2, $3, $4::vector, $5::jsonb)\nON CONFLICT (id) DO UPDATE\n"
                      "SET content=EXCLUDED.content, document_id=EXCLUDED.document_id,\n"
                      "embedding=EXCLUDED.embedding, metadata=EXCLUDED.metadata;",
                      [("i", "c", "d", "[0.25, -3.0]", '{"\\u00e9": [1, null]}')])
    assert delete == ("DELETE FROM korvex_chunks WHERE id = ANY($1::text[])", ["x", "y"])


@pytest.mark.parametrize("table", ["x; DROP TABLE korvex_chunks", "a b", "1abc", "", "t\"q"])
def test_a_table_name_that_is_not_an_identifier_never_reaches_sql(table):
    store, pool = recording()
    type(store).TABLE = table
    result = asyncio.run(store.asimilarity_search([1.0]))
    assert type(result).__name__ == "Err" and "not a plain SQL identifier" in str(result.error)
    assert pool.calls == []


def test_a_dsn_password_stays_out_of_errors():
    store = PgVectorStore(dsn="postgresql://user:hunter2secret@127.0.0.1:1/db")
    result = asyncio.run(store.asimilarity_search([1.0]))
    assert type(result).__name__ == "Err" and "hunter2secret" not in str(result.error)
    assert "hunter2secret" not in repr(store)


def test_defaults():
    store = PgVectorStore(collection="default", url="")
    assert store._dsn == "postgresql://localhost:5432/korvex" and store.TABLE == "korvex_chunks"
    assert _PgPoolManager() is _PgPoolManager()


# --- against PostgreSQL -----------------------------------------------------------------------

@pytest.fixture
def table_store(pg_dsn):
    from store_kinds import fresh

    class Store(PgVectorStore):
        TABLE = fresh("t")

    return Store(dsn=pg_dsn)


@pytest.mark.client
@pytest.mark.service
def test_shared_pool_across_stores_and_successive_event_loops(table_store, pg_dsn):
    other = type(table_store)(dsn=pg_dsn)

    async def pools():
        return await table_store._get_pool(), await other._get_pool()

    a, b = asyncio.run(pools())
    assert a is b
    c, _d = asyncio.run(pools())  # a new loop gets a pool of its own, and it works
    assert c is not a
    chunk = Chunk(id="x", content="c", document_id="d", metadata={"k": "v"})
    assert asyncio.run(table_store.aadd_chunks([chunk], [[1.0, 0.0]])).value == ["x"]
    hits = asyncio.run(other.asimilarity_search([1.0, 0.0], top_k=0)).value
    assert hits == []
    assert [h.id for h in asyncio.run(other.asimilarity_search([1.0, 0.0])).value] == ["x"]


@pytest.mark.client
@pytest.mark.service
def test_upsert_replaces_and_metadata_round_trips(table_store):
    async def main():
        pool = await table_store._get_pool()
        first = Chunk(id="a", content="one", document_id="d1", metadata={"k": "v", "n": [1]})
        await table_store.aadd_chunks([first], [[1.0, 0.0, 0.0]])
        again = Chunk(id="a", content="two", document_id="d2", metadata={"é": None})
        await table_store.aadd_chunks([again], [[0.0, 1.0, 0.0]])
        assert await pool.fetchval(f"SELECT count(*) FROM {table_store.TABLE}") == 1
        [hit] = (await table_store.asimilarity_search([0.0, 1.0, 0.0],
                                                      metadata_filter=F(must={"é": None}))).value
        assert (hit.content, hit.document_id, hit.metadata) == ("two", "d2", {"é": None})
        assert hit.score == pytest.approx(1.0)
        await pool.execute(f"INSERT INTO {table_store.TABLE} (id, content, document_id, "
                           "embedding, metadata) VALUES ('n', '', '', '[1,0,0]', NULL)")
        hits = (await table_store.asimilarity_search([1.0, 0.0, 0.0], top_k=1)).value
        assert (hits[0].id, hits[0].metadata) == ("n", {})
        bad = await table_store.asimilarity_search([1.0, 0.0])  # another dimension
        assert type(bad).__name__ == "Err" and "dimensions" in str(bad.error)
        stored = await pool.fetchval(f"SELECT metadata FROM {table_store.TABLE} WHERE id='a'")
        assert json.loads(stored) == {"é": None}

    asyncio.run(main())


from contracts.vector_store import VectorStoreContract  # noqa: E402


@pytest.mark.client
@pytest.mark.service
class TestPgVectorContract(VectorStoreContract):
    registry_name = "pgvector"

    @pytest.fixture
    def store(self, pg_dsn):
        # the store's own table, emptied for each case
        self._dsn = pg_dsn
        store = PgVectorStore(dsn=pg_dsn)

        async def empty():
            await (await store._get_pool()).execute(f"TRUNCATE {store.TABLE}")

        asyncio.run(empty())
        return store

    def registry_options(self):
        return {"dsn": self._dsn, "collection": "default", "url": ""}
