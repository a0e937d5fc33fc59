"""A small Tavily Search server for tests, on 127.0.0.1: POST /search.

Every request (headers and JSON body) is recorded. Replies are scripted in order: a JSON body of
our own (any shape) or an error status. With nothing scripted it answers two results built from
the query.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Request:
    path: str
    headers: dict[str, str]
    body: Any


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass


def default_results(query: str) -> list[dict]:
    """The results given for `query` when no reply is scripted."""
    return [
        {"title": "First", "url": "https://one.example/a", "content": f"About {query}",
         "score": 0.9, "raw_content": None},
        {"title": "Second", "url": "https://two.example/b", "content": "More", "score": 0.5,
         "raw_content": None},
    ]


class TavilyServer:
    """Scripted Tavily search endpoint. `url` is the base URL to hand to the client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: list[tuple[int, Any]] = []
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                body = json.loads(raw) if raw else {}
                with server._lock:
                    server.requests.append(
                        Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    scripted = server._replies.pop(0) if server._replies else None
                if self.path != "/search":
                    status, payload = 404, {"detail": {"error": "not found"}}
                elif scripted is not None:
                    status, payload = scripted
                else:
                    query = body.get("query", "")
                    status, payload = 200, {"query": query, "answer": None, "images": [],
                                            "follow_up_questions": None, "response_time": 0.01,
                                            "results": default_results(query)}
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

    def start(self) -> "TavilyServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._replies.clear()

    def reply(self, payload: Any, status: int = 200) -> None:
        with self._lock:
            self._replies.append((status, payload))

    def results(self, results: list) -> None:
        self.reply({"query": "", "results": results, "response_time": 0.01})

    def error(self, status: int, message: str) -> None:
        self.reply({"detail": {"error": message}}, status)

    @property
    def bodies(self) -> list[Any]:
        return [r.body for r in self.requests]
