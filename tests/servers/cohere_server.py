"""A small Cohere v2 server for tests, on 127.0.0.1: POST /v2/embed and POST /v2/rerank.

Every request (path, headers and JSON body) is recorded. Replies are scripted per path, in
order: a JSON body of our own or an error status. With nothing scripted, /v2/embed gives each
text `text_vector(text)` under `embeddings.float`, and /v2/rerank ranks the documents by length,
longest first, with scores 1/(1 + position), cut to `top_n`.
"""

from __future__ import annotations

import threading
from typing import Any

from servers.http_base import Handler as _Handler
from servers.http_base import Request, Serving


def text_vector(text: str) -> list[float]:
    """The vector that /v2/embed gives a text when no reply is scripted."""
    return [float(len(text)), 0.25, -1.0]


def _default(path: str, body: dict) -> dict:
    if path == "/v2/embed":
        texts = body.get("texts") or []
        return {"id": "e-1", "response_type": "embeddings_by_type",
                "embeddings": {"float": [text_vector(t) for t in texts]}, "texts": texts,
                "meta": {"api_version": {"version": "2"}}}
    docs = body.get("documents") or []
    order = sorted(range(len(docs)), key=lambda i: -len(docs[i]))
    top_n = body.get("top_n")
    if top_n is not None:
        order = order[:top_n]
    return {"id": "r-1",
            "results": [{"index": i, "relevance_score": 1.0 / (1 + p)} for p, i in enumerate(order)],
            "meta": {"api_version": {"version": "2"}}}


class CohereServer:
    """Scripted Cohere v2 endpoints. `url` is the base URL to hand to the client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: dict[str, list[tuple[int, Any]]] = {"/v2/embed": [], "/v2/rerank": []}
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_POST(self) -> None:
                _, body = self.read_json(empty={})
                path = self.path.split("?")[0]
                with server._lock:
                    server.requests.append(Request(path, self.lower_headers(), body))
                    queue = server._replies.get(path)
                    scripted = queue.pop(0) if queue else None
                if path not in server._replies:
                    status, payload = 404, {"message": f"unknown path {path}"}
                elif scripted is not None:
                    status, payload = scripted
                else:
                    status, payload = 200, _default(path, body)
                self.send_json(status, payload)

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url

    def start(self) -> "CohereServer":
        self._serving.start()
        return self

    def stop(self) -> None:
        self._serving.stop()

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            for queue in self._replies.values():
                queue.clear()

    def reply(self, path: str, payload: Any, status: int = 200) -> None:
        """The next request to `path` ("/v2/embed" or "/v2/rerank") gets this body."""
        with self._lock:
            self._replies[path].append((status, payload))

    def embeddings(self, vectors: list) -> None:
        self.reply("/v2/embed", {"id": "e-2", "response_type": "embeddings_by_type",
                                 "embeddings": {"float": vectors}, "texts": [], "meta": {}})

    def hits(self, *pairs: tuple[int, float]) -> None:
        """The next rerank reply: (index, relevance_score) hits in this order."""
        self.reply("/v2/rerank", {"id": "r-2", "meta": {},
                                  "results": [{"index": i, "relevance_score": s}
                                              for i, s in pairs]})

    def error(self, path: str, status: int, message: str) -> None:
        self.reply(path, {"message": message}, status)

    def bodies(self, path: str) -> list[Any]:
        return [r.body for r in self.requests if r.path == path]
