"""A small Pinecone stand-in for tests, on 127.0.0.1: the control plane's index description and
the data plane of one in-memory index with namespaces, which every index name describes.

Point the real client at it with the environment variable PINECONE_CONTROLLER_HOST set to `url`:
`Pinecone(api_key=...).Index(name)` then describes the index here and talks to this server for
its data. Vectors are scored by cosine similarity; the metadata filter language is Pinecone's
($eq $ne $in $nin $gt $gte $lt $lte $exists $and $or, and bare values for $eq), where a record
without the field fails every operator but $ne and $nin. Null metadata values and null filter
values are refused with 400, as Pinecone does. Every request is recorded in `requests`. Run
directly (`python fake_pinecone.py PORT`) it prints `PORT n` and serves until killed.
"""

from __future__ import annotations

import math
import sys
import threading
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

try:
    from servers.http_base import Handler as _Handler
    from servers.http_base import Serving
except ImportError:  # run directly as a script, from this folder
    from http_base import Handler as _Handler
    from http_base import Serving


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    body: Any


class BadRequest(Exception):
    pass


def _cosine(a: list[float], b: list[float]) -> float:
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)


_MISSING = object()


def _test(op: str, have: Any, want: Any) -> bool:
    if want is None or (isinstance(want, list) and any(w is None for w in want)):
        raise BadRequest(f"Invalid value for {op}: null")
    if op == "$ne":
        return have is _MISSING or have != want
    if op == "$nin":
        return have is _MISSING or have not in want
    if op == "$exists":
        return (have is not _MISSING) == bool(want)
    if have is _MISSING:
        return False
    if op == "$eq":
        return have == want
    if op == "$in":
        return have in want
    try:
        return {"$gt": have > want, "$gte": have >= want, "$lt": have < want,
                "$lte": have <= want}[op]
    except KeyError:
        raise BadRequest(f"Unknown operator {op}") from None
    except TypeError:
        return False


def matches(meta: dict, flt: dict | None) -> bool:
    """Whether metadata `meta` passes the filter document `flt`."""
    if not flt:
        return True
    for key, cond in flt.items():
        if key == "$and":
            if not all(matches(meta, sub) for sub in cond):
                return False
        elif key == "$or":
            if not any(matches(meta, sub) for sub in cond):
                return False
        elif isinstance(cond, dict):
            have = meta.get(key, _MISSING)
            if not all(_test(op, have, want) for op, want in cond.items()):
                return False
        elif not _test("$eq", meta.get(key, _MISSING), cond):
            return False
    return True


class FakePinecone:
    """The server. `url` is the base URL; `indexes["data"][namespace][id]` the stored records."""

    def __init__(self, port: int = 0) -> None:
        self.requests: list[Request] = []
        self.indexes: dict[str, dict[str, dict[str, dict]]] = {}
        self._lock = threading.Lock()
        fake = self

        class Handler(_Handler):
            protocol_version = "HTTP/1.0"

            def _handle(self, method: str) -> None:
                _, body = self.read_json()
                parts = urlsplit(self.path)
                fake.requests.append(Request(method, parts.path, dict(self.headers), body))
                try:
                    with fake._lock:
                        status, answer = fake._route(method, parts.path, parse_qs(parts.query),
                                                     body, self.headers.get("Host", ""))
                except BadRequest as e:
                    status, answer = 400, {"code": 3, "message": str(e), "details": []}
                self.send_json(status, answer)

            def do_GET(self) -> None:
                self._handle("GET")

            def do_POST(self) -> None:
                self._handle("POST")

        self._serving = Serving(Handler, port)
        self.port = self._serving.port
        self.url = self._serving.url

    def _index(self, host: str) -> dict[str, dict[str, dict]]:
        return self.indexes.setdefault("data", {})

    def _route(self, method: str, path: str, query: dict, body: Any, host: str):
        if method == "GET" and path.startswith("/indexes/"):
            name = unquote(path[len("/indexes/"):])
            return 200, {
                "name": name, "host": self.url, "schema": {"fields": {}}, "deployment": None,
                "status": {"ready": True, "state": "Ready"},
                "deletion_protection": "disabled", "tags": None,
            }
        index = self._index(host)
        if path == "/vectors/upsert":
            space = index.setdefault(body.get("namespace", ""), {})
            for v in body["vectors"]:
                meta = v.get("metadata") or {}
                if any(x is None for x in meta.values()):
                    raise BadRequest("Metadata values must be strings, numbers, booleans or "
                                     "lists of strings, not null")
                space[v["id"]] = {"id": v["id"], "values": v["values"], "metadata": meta}
            return 200, {"upsertedCount": len(body["vectors"])}
        if path == "/query":
            space = index.get(body.get("namespace", ""), {})
            for r in space.values():
                if len(r["values"]) != len(body["vector"]):
                    raise BadRequest(f"Vector dimension {len(body['vector'])} does not match "
                                     f"the dimension of the index {len(r['values'])}")
            flt = body.get("filter")
            hits = [dict(r, score=_cosine(body["vector"], r["values"])) for r in space.values()
                    if matches(r["metadata"], flt)]
            hits.sort(key=lambda r: -r["score"])
            out = []
            for r in hits[: body.get("topK", 10)]:
                m = {"id": r["id"], "score": r["score"]}
                if body.get("includeValues"):
                    m["values"] = r["values"]
                if body.get("includeMetadata"):
                    m["metadata"] = r["metadata"]
                out.append(m)
            return 200, {"matches": out, "namespace": body.get("namespace", "")}
        if path == "/vectors/delete":
            ns = body.get("namespace", "")
            space = index.setdefault(ns, {})
            if body.get("deleteAll"):
                space.clear()
            for i in body.get("ids") or []:
                space.pop(i, None)
            if body.get("filter"):
                for i in [i for i, r in space.items() if matches(r["metadata"], body["filter"])]:
                    del space[i]
            return 200, {}
        if path == "/describe_index_stats":
            return 200, {"namespaces": {ns: {"vectorCount": len(s)} for ns, s in index.items()},
                         "dimension": 3, "indexFullness": 0.0,
                         "totalVectorCount": sum(len(s) for s in index.values())}
        if path == "/vectors/fetch":
            space = index.get(query.get("namespace", [""])[0], {})
            return 200, {"vectors": {i: space[i] for i in query.get("ids", []) if i in space},
                         "namespace": query.get("namespace", [""])[0]}
        return 404, {"code": 5, "message": f"Not found: {path}", "details": []}

    def start(self) -> "FakePinecone":
        self._serving.start()
        return self

    def stop(self) -> None:
        self._serving.stop(join=False)

    def __enter__(self) -> "FakePinecone":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


if __name__ == "__main__":
    server = FakePinecone(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print("PORT", server.port, flush=True)
    server._serving.httpd.serve_forever()
