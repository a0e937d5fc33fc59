"""A small Tavily Search server for tests, on 127.0.0.1: POST /search.

Every request (headers and JSON body) is recorded. Replies are scripted in order: a JSON body of
our own (any shape) or an error status. With nothing scripted it answers two results built from
the query.
"""

from __future__ import annotations

import threading
from typing import Any

from servers.http_base import Handler as _Handler
from servers.http_base import Request, Serving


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

        class Handler(_Handler):
            def do_POST(self) -> None:
                _, body = self.read_json(empty={})
                with server._lock:
                    server.requests.append(Request(self.path, self.lower_headers(), body))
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
                self.send_json(status, payload)

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url

    def start(self) -> "TavilyServer":
        self._serving.start()
        return self

    def stop(self) -> None:
        self._serving.stop()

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
