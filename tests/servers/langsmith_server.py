"""A small LangSmith API server for tests, on 127.0.0.1, speaking what the prompt hub client reads.

It serves `GET /info` and `GET /commits/<owner>/<name>/<commit>` from a thread, records every
request (method, path and headers), and answers a pull with the manifest stored under the
prompt's name, or 404 for a name it does not hold. Point the `langsmith` client at `url` through
the LANGSMITH_ENDPOINT environment variable.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def prompt_manifest(template: str, variables: list[str]) -> dict:
    """A LangChain PromptTemplate as the hub serialises it."""
    return {"lc": 1, "type": "constructor",
            "id": ["langchain", "prompts", "prompt", "PromptTemplate"],
            "kwargs": {"template": template, "input_variables": variables,
                       "template_format": "f-string"}}


def chat_manifest(system: str) -> dict:
    """A LangChain ChatPromptTemplate with one system message (it has no `template` of its own)."""
    message = {"lc": 1, "type": "constructor",
               "id": ["langchain", "prompts", "chat", "SystemMessagePromptTemplate"],
               "kwargs": {"prompt": prompt_manifest(system, [])}}
    return {"lc": 1, "type": "constructor",
            "id": ["langchain", "prompts", "chat", "ChatPromptTemplate"],
            "kwargs": {"input_variables": [], "messages": [message]}}


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass


class LangSmithServer:
    """The hub's prompts by name (`prompts[name] = manifest`); `requests` logs what came in."""

    def __init__(self) -> None:
        self.prompts: dict[str, dict] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def _reply(self, status: int, body: Any) -> None:
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self) -> None:  # noqa: N802
                path = self.path.split("?", 1)[0]
                with server._lock:
                    server.requests.append(Request("GET", path, dict(self.headers)))
                parts = path.strip("/").split("/")
                if parts == ["info"]:
                    return self._reply(200, {"version": "0.10.0"})
                if len(parts) == 4 and parts[0] == "commits":
                    manifest = server.prompts.get(parts[2])
                    if manifest is not None:
                        return self._reply(200, {"commit_hash": "0" * 40, "manifest": manifest,
                                                 "examples": []})
                return self._reply(404, {"detail": "Not found"})

            do_POST = do_GET

        self._httpd = _QuietServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def pulls(self, name: str) -> int:
        with self._lock:
            return sum(1 for r in self.requests if r.path.startswith("/commits/")
                       and r.path.split("/")[3] == name)

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
