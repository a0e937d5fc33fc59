"""A small Ollama server for tests, on 127.0.0.1: POST /api/embeddings.

Every request (path and JSON body) is recorded. Replies are scripted in order: a vector, a body
of our own, a raw non-JSON text or an error status; with nothing scripted a prompt gets the
vector `prompt_vector(prompt)`.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from typing import Any

from servers.http_base import Handler as _Handler
from servers.http_base import Serving


def prompt_vector(prompt: str) -> list[float]:
    """The vector that the server gives a prompt when no reply is scripted."""
    return [float(len(prompt)), 1.0, -0.5]


@dataclass
class Request:
    path: str
    raw: bytes
    body: Any


class OllamaServer:
    """Scripted Ollama embeddings endpoint. `url` is the base address to hand to the embedder."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: list[tuple[int, bytes]] = []
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_POST(self) -> None:
                raw, body = self.read_json()
                with server._lock:
                    server.requests.append(Request(self.path, raw, body))
                    scripted = server._replies.pop(0) if server._replies else None
                if self.path != "/api/embeddings":
                    status, data = 404, b'{"error": "not found"}'
                elif scripted is not None:
                    status, data = scripted
                else:
                    vector = prompt_vector((body or {}).get("prompt", ""))
                    status, data = 200, json.dumps({"embedding": vector}).encode()
                self.send_bytes(status, data)

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url

    def start(self) -> "OllamaServer":
        self._serving.start()
        return self

    def stop(self) -> None:
        self._serving.stop()

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._replies.clear()

    def vector(self, vector: list) -> None:
        self.body({"embedding": vector})

    def body(self, payload: Any, status: int = 200) -> None:
        self.raw(json.dumps(payload).encode(), status)

    def raw(self, data: bytes, status: int = 200) -> None:
        with self._lock:
            self._replies.append((status, data))

    def error(self, status: int, message: str = "model not found") -> None:
        self.body({"error": message}, status)

    @property
    def prompts(self) -> list[str]:
        return [r.body["prompt"] for r in self.requests]
