"""One table of MetadataFilter cases, run against every store over its real database and
against the in-memory store, whose filter test is the full meaning of a filter.

Where a database reads a filter its own way, the case says so per store kind:
- Milvus compares a row's own fields, and a row without the field satisfies no comparison, so
  a `must_not` never keeps a chunk that lacks the key.
- A null value: the in-memory store and Weaviate (IsNull) match a chunk that lacks the key;
  pgvector's JSONB containment matches only a stored null; Chroma, Pinecone and Qdrant refuse a
  null filter value, and Milvus refuses to write it into an expression (an Err, never a search).
"""

import asyncio
import uuid

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter
from store_kinds import kinds

DATA = {
    "A": {"lang": "en", "n": 1, "flag": True},
    "B": {"lang": "de", "n": 2, "flag": False},
    "C": {"lang": "en", "n": 3},
    "D": {"n": 2},
}
VECTORS = {"A": [1.0, 0.0, 0.0], "B": [0.8, 0.6, 0.0], "C": [0.0, 1.0, 0.0], "D": [0.0, 0.0, 1.0]}
ERR = "Err"

CASES = [
    # id, filter, expected names, per-kind differences
    ("none", None, "ABCD", {}),
    ("all empty", MetadataFilter(), "ABCD", {}),
    ("must text", MetadataFilter(must={"lang": "en"}), "AC", {}),
    ("must two keys", MetadataFilter(must={"lang": "en", "n": 3}), "C", {}),
    ("must integer", MetadataFilter(must={"n": 2}), "BD", {}),
    ("must boolean", MetadataFilter(must={"flag": True}), "A", {}),
    ("must no match", MetadataFilter(must={"lang": "fr"}), "", {}),
    ("must_not keeps a missing key", MetadataFilter(must_not={"lang": "en"}), "BD",
     {"milvus": "B"}),
    ("should two", MetadataFilter(should={"lang": "de", "n": 3}), "BC", {}),
    ("should one", MetadataFilter(should={"lang": "de"}), "B", {}),
    ("all three groups",
     MetadataFilter(must={"n": 2}, must_not={"lang": "de"}, should={"flag": False, "n": 2}), "D",
     {"milvus": ""}),
    ("must null", MetadataFilter(must={"lang": None}), "D",
     {"pgvector": "", "chroma": ERR, "pinecone": ERR, "qdrant": ERR, "milvus": ERR}),
]


def chunk_id(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"korvex-filter-case-{name}"))


@pytest.fixture(scope="module")
def filled(make_store):
    """One store per kind holding DATA, made on first use."""
    stores = {}

    def get(kind):
        if kind not in stores:
            store = make_store(kind)
            chunks = [Chunk(id=chunk_id(n), content=n, document_id="doc", metadata=dict(m))
                      for n, m in DATA.items()]
            added = asyncio.run(store.aadd_chunks(chunks, [VECTORS[n] for n in DATA]))
            assert added.value == [c.id for c in chunks]
            stores[kind] = store
        return stores[kind]

    return get


@pytest.mark.parametrize("kind", kinds())
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_filter_case(filled, kind, case):
    _, flt, expected, differs = case
    expected = differs.get(kind, expected)
    store = filled(kind)
    result = asyncio.run(store.asimilarity_search(embedding=[1.0, 1.0, 1.0], top_k=10,
                                                  metadata_filter=flt))
    if expected == ERR:
        assert type(result).__name__ == "Err", result
        assert type(result.error).__name__ == "VectorStoreError"
        return
    assert type(result).__name__ == "Ok", result
    found = [c.content for c in result.value]
    assert sorted(found) == list(expected)
    for c in result.value:
        assert c.id == chunk_id(c.content) and c.document_id == "doc"
        assert c.metadata == DATA[c.content]
