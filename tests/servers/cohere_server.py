"""A small Cohere v2 server for tests, on 127.0.0.1: POST /v2/embed and POST /v2/rerank.

Every request (path, headers and JSON body) is recorded. Replies are scripted per path, in
order: a JSON body of our own or an error status. With nothing scripted, /v2/embed gives each
text `text_vector(text)` under `embeddings.float`, and /v2/rerank ranks the documents by length,
longest first, with scores 1/(1 + position), cut to `top_n`.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def text_vector(text: str) -> list[float]:
    """The vector that /v2/embed gives a text when no reply is scripted."""
    return [float(len(text)), 0.25, -1.0]


@dataclass
class Request:
    path: str
    headers: dict[str, str]
    body: Any


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass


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

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = json.loads(raw) if raw else {}
                path = self.path.split("?")[0]
                with server._lock:
                    server.requests.append(
                        Request(path, {k.lower(): v for k, v in self.headers.items()}, body))
                    queue = server._replies.get(path)
                    scripted = queue.pop(0) if queue else None
                if path not in server._replies:
                    status, payload = 404, {"message": f"unknown path {path}"}
                elif scripted is not None:
                    status, payload = scripted
                else:
                    status, payload = 200, _default(path, body)
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._server = _QuietServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def start(self) -> "CohereServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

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
