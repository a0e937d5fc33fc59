"""A small LangSmith API server for tests, on 127.0.0.1, speaking what the prompt hub client reads.

It serves `GET /info` and `GET /commits/<owner>/<name>/<commit>` from a thread, records every
request (method, path and headers), and answers a pull with the manifest stored under the
prompt's name, or 404 for a name it does not hold. Point the `langsmith` client at `url` through
the LANGSMITH_ENDPOINT environment variable.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass

from servers.http_base import Handler as _Handler
from servers.http_base import Serving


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


class LangSmithServer:
    """The hub's prompts by name (`prompts[name] = manifest`); `requests` logs what came in."""

    def __init__(self) -> None:
        self.prompts: dict[str, dict] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_GET(self) -> None:  # noqa: N802
                path = self.path.split("?", 1)[0]
                with server._lock:
                    server.requests.append(Request("GET", path, dict(self.headers)))
                parts = path.strip("/").split("/")
                if parts == ["info"]:
                    return self.send_json(200, {"version": "0.10.0"})
                if len(parts) == 4 and parts[0] == "commits":
                    manifest = server.prompts.get(parts[2])
                    if manifest is not None:
                        return self.send_json(200, {"commit_hash": "0" * 40, "manifest": manifest,
                                                   "examples": []})
                return self.send_json(404, {"detail": "Not found"})

            do_POST = do_GET

        self._serving = Serving(Handler)
        self.url = self._serving.url
        self._serving.start()

    def pulls(self, name: str) -> int:
        with self._lock:
            return sum(1 for r in self.requests if r.path.startswith("/commits/")
                       and r.path.split("/")[3] == name)

    def close(self) -> None:
        self._serving.stop(join=False)
