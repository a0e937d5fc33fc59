"""An in-memory stand-in for a connected Weaviate client, for tests.

No Weaviate server runs here and the real client cannot be built without one, so tests hand
this object to the store in place of what `weaviate.connect_to_custom` returns. It has the v4
client's async surface: `collections.get(name)` gives a handle whose `query.near_vector(...)`,
`data.insert(...)` and `data.delete_by_id(...)` are coroutines, and `close()` too. Filters are the
client's own objects (`weaviate.classes.query.Filter`), evaluated here: Equal, NotEqual and
IsNull conditions under And/Or groups; a property that an object lacks reads as null, so
NotEqual keeps it and IsNull(True) matches it, as Weaviate does. Hits come nearest first by
cosine distance, with `metadata.distance` set and `metadata.score` None, as a near-vector reply
has them. Every call is recorded in `calls`.
"""

from __future__ import annotations

import math
import uuid as uuidlib
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Metadata:
    distance: float | None = None
    score: float | None = None


@dataclass
class Hit:
    uuid: uuidlib.UUID
    properties: dict
    metadata: Metadata


@dataclass
class Reply:
    objects: list = field(default_factory=list)


def _distance(a: list[float], b: list[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 1.0 if na == 0 or nb == 0 else 1.0 - dot / (na * nb)


def passes(props: dict, flt: Any) -> bool:
    """Whether an object's properties pass a client filter object (None passes everything)."""
    if flt is None:
        return True
    name = type(flt).__name__
    if name == "_FilterAnd":
        return all(passes(props, f) for f in flt.filters)
    if name == "_FilterOr":
        return any(passes(props, f) for f in flt.filters)
    if name == "_FilterNot":
        return not passes(props, flt.filter)
    if name != "_FilterValue":
        raise TypeError(f"not a Weaviate filter: {flt!r}")
    have = props.get(flt.target)
    op = flt.operator.value
    if op == "IsNull":
        return (have is None) == bool(flt.value)
    if op == "Equal":
        return have is not None and have == flt.value
    if op == "NotEqual":
        return have is None or have != flt.value
    raise NotImplementedError(op)


class _Query:
    def __init__(self, coll: "Collection") -> None:
        self._coll = coll

    async def near_vector(self, **kwargs: Any) -> Reply:
        self._coll.client.calls.append(("near_vector", self._coll.name, kwargs))
        found = [(_distance(kwargs["near_vector"], vec), uid, props)
                 for uid, (props, vec) in self._coll.objects.items()
                 if passes(props, kwargs.get("filters"))]
        found.sort(key=lambda t: t[0])
        return Reply([Hit(uid, dict(props), Metadata(distance=d))
                      for d, uid, props in found[: kwargs.get("limit") or len(found)]])


class _Data:
    def __init__(self, coll: "Collection") -> None:
        self._coll = coll

    async def insert(self, properties: dict, vector: list[float] | None = None,
                     uuid: Any = None) -> uuidlib.UUID:
        self._coll.client.calls.append(("insert", self._coll.name, uuid))
        if self._coll.client.fail_insert_at == len(self._coll.objects):
            raise RuntimeError("insert refused by the stand-in")
        uid = uuidlib.UUID(str(uuid)) if uuid is not None else uuidlib.uuid4()
        if uid in self._coll.objects:
            raise RuntimeError(f"id '{uid}' already exists")
        self._coll.objects[uid] = (dict(properties), list(vector or []))
        return uid

    async def delete_by_id(self, uuid: Any) -> bool:
        self._coll.client.calls.append(("delete_by_id", self._coll.name, uuid))
        return self._coll.objects.pop(uuidlib.UUID(str(uuid)), None) is not None


class Collection:
    def __init__(self, client: "StandInClient", name: str) -> None:
        self.client = client
        self.name = name
        self.objects: dict[uuidlib.UUID, tuple[dict, list[float]]] = {}
        self.query = _Query(self)
        self.data = _Data(self)


class _Collections:
    def __init__(self, client: "StandInClient") -> None:
        self._client = client
        self.existing: dict[str, Collection] = {}

    def get(self, name: str) -> Collection:
        self._client.calls.append(("collections.get", name, None))
        return self.existing.setdefault(name, Collection(self._client, name))

    async def exists(self, name: str) -> bool:
        return name in self.existing


class StandInClient:
    """A connected client. `fail_insert_at`: the object count at which an insert fails."""

    def __init__(self, **connect_kwargs: Any) -> None:
        self.connect_kwargs = connect_kwargs
        self.calls: list[tuple] = []
        self.collections = _Collections(self)
        self.closed = False
        self.fail_insert_at: int | None = None

    async def close(self) -> None:
        self.closed = True

    def is_connected(self) -> bool:
        return not self.closed
