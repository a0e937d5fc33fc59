"""The vector store kinds that the store tests run against, with the markers each one needs."""

from __future__ import annotations

import itertools
import uuid

import pytest

_fresh = itertools.count()


def fresh(prefix: str) -> str:
    """A name no other test uses (the client managers keep their clients for the process)."""
    return f"{prefix}{next(_fresh)}x{uuid.uuid4().hex[:8]}"


# What each kind needs: the client marker for an outside library, service for PostgreSQL.
KIND_MARKS = {
    "in-memory": [],
    "chroma": [pytest.mark.client],
    "milvus": [pytest.mark.client],
    "pgvector": [pytest.mark.client, pytest.mark.service],
    "pinecone": [pytest.mark.client],
    "qdrant": [pytest.mark.client],
    "weaviate": [pytest.mark.client],
}


def kinds(*names: str):
    """pytest.param per store kind, with the kind's markers."""
    return [pytest.param(k, marks=KIND_MARKS[k], id=k) for k in (names or KIND_MARKS)]
