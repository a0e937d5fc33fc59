"""A small OpenAI-compatible chat-completions server for tests, on 127.0.0.1.

It serves POST /v1/chat/completions from a thread, records every request (path, headers and
JSON body) and answers with scripted replies taken in order: a whole completion, a stream of
server-sent events, or an error status. With no reply scripted it answers "ok".

POST /v1/embeddings has a queue of its own: scripted lists of vectors or error statuses; with
nothing scripted each input text gets the vector `text_vector(text)`.
"""

from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any

from servers.http_base import Handler as _Handler
from servers.http_base import Request, Serving, StreamEnd, wait_stream_end

# Marks a stream chunk whose `choices` list is empty; None marks a delta without content.
EMPTY_CHOICES = object()


@dataclass
class StreamFailure:
    """In a stream: an error event with this message in place of a chunk."""

    message: str


@dataclass
class Reply:
    kind: str  # "json", "stream" or "error"
    content: Any = None
    status: int = 200
    choices: bool = True
    pieces: list = field(default_factory=list)
    message: str = ""
    delay: float = 0.0
    interval: float = 0.0  # stream: seconds before each piece


def text_vector(text: str) -> list[float]:
    """The vector that the server gives a text when no embeddings reply is scripted."""
    return [float(len(text)), float(sum(map(ord, text)) % 97), 0.5]


class OpenAIServer:
    """Scripted chat-completions endpoint. `url` is the base URL to hand to a client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self.stream_ends: list[StreamEnd] = []
        self._replies: list[Reply] = []
        self._embed_replies: list[Reply] = []
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_POST(self) -> None:
                _, body = self.read_json()
                with server._lock:
                    server.requests.append(Request(self.path, self.lower_headers(), body))
                    if self.path.endswith("/embeddings"):
                        queue = server._embed_replies
                        reply = queue.pop(0) if queue else Reply("vectors", None)
                        return self._send_embeddings(reply, body or {})
                    reply = server._replies.pop(0) if server._replies else Reply("json", "ok")
                if not self.path.split("?")[0].endswith("/chat/completions"):
                    reply = Reply("error", status=404, message=f"Unknown path {self.path}")
                model = (body or {}).get("model", "")
                if reply.delay:
                    time.sleep(reply.delay)
                getattr(self, "_send_" + reply.kind)(reply, model)

            def _send_json(self, reply: Reply, model: str) -> None:
                message: dict[str, Any] = {"role": "assistant"}
                message["content"] = reply.content
                choices = (
                    [{"index": 0, "message": message, "finish_reason": "stop"}]
                    if reply.choices
                    else []
                )
                self.send_json(
                    200,
                    {
                        "id": "chatcmpl-test",
                        "object": "chat.completion",
                        "created": 1700000000,
                        "model": model,
                        "choices": choices,
                        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
                    },
                )

            def _send_embeddings(self, reply: Reply, body: dict) -> None:
                if reply.kind == "error":
                    return self._send_error(reply, "")
                texts = body.get("input") or []
                vectors = reply.content
                if vectors is None:
                    vectors = [text_vector(t) for t in texts]
                data = [{"object": "embedding", "index": i, "embedding": v}
                        for i, v in enumerate(vectors)]
                self.send_json(
                    200,
                    {"object": "list", "data": data, "model": body.get("model", ""),
                     "usage": {"prompt_tokens": 1, "total_tokens": 1}},
                )

            def _send_error(self, reply: Reply, model: str) -> None:
                self.send_json(
                    reply.status,
                    {"error": {"message": reply.message, "type": "invalid_request_error",
                               "param": None, "code": None}},
                )

            def _send_stream(self, reply: Reply, model: str) -> None:
                self.start_events()
                written = 0
                try:
                    for piece in reply.pieces:
                        if isinstance(piece, StreamFailure):
                            failure = {"error": {"message": piece.message, "type": "server_error"}}
                            self.send_event("data: " + json.dumps(failure))
                            break
                        if piece is EMPTY_CHOICES:
                            choices = []
                        else:
                            delta = {} if piece is None else {"content": piece}
                            choices = [{"index": 0, "delta": delta, "finish_reason": None}]
                        chunk = {
                            "id": "chatcmpl-test",
                            "object": "chat.completion.chunk",
                            "created": 1700000000,
                            "model": model,
                            "choices": choices,
                        }
                        if reply.interval:
                            time.sleep(reply.interval)
                        self.send_event("data: " + json.dumps(chunk))
                        written += 1
                    self.send_event("data: [DONE]")
                    completed = True
                except (BrokenPipeError, ConnectionResetError):
                    completed = False
                with server._lock:
                    server.stream_ends.append(StreamEnd(written, completed))

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url + "/v1"

    def start(self) -> "OpenAIServer":
        self._serving.start()
        return self

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self.stream_ends.clear()
            self._replies.clear()
            self._embed_replies.clear()

    def stop(self) -> None:
        self._serving.stop()

    # Scripting: each call queues one reply for the next request.
    def reply(self, content: Any, choices: bool = True, delay: float = 0.0) -> None:
        """A whole completion whose first choice has `content` (None: absent), sent after
        `delay` seconds."""
        with self._lock:
            self._replies.append(Reply("json", content, choices=choices, delay=delay))

    def stream(self, *pieces: Any) -> None:
        """A stream of chunks: text, None (no content), EMPTY_CHOICES or a StreamFailure (which
        ends the stream)."""
        with self._lock:
            self._replies.append(Reply("stream", pieces=list(pieces)))

    def error(self, status: int, message: str) -> None:
        with self._lock:
            self._replies.append(Reply("error", status=status, message=message))

    def embeddings(self, vectors: list) -> None:
        """The next embeddings request gets these vectors as its `data`, in this order."""
        with self._lock:
            self._embed_replies.append(Reply("vectors", vectors))

    def embeddings_error(self, status: int, message: str) -> None:
        with self._lock:
            self._embed_replies.append(Reply("error", status=status, message=message))

    def stream_slowly(self, pieces: list, interval: float) -> None:
        """A stream of chunks as in stream(), each sent `interval` seconds after the last, so
        that a client hanging up early shows as a stream that did not complete."""
        with self._lock:
            self._replies.append(Reply("stream", pieces=list(pieces), interval=interval))

    def wait_stream_end(self, timeout: float = 5.0) -> StreamEnd:
        """The end of the first stream, once the server has seen it (bounded wait)."""
        return wait_stream_end(self._lock, self.stream_ends, timeout)

    @property
    def bodies(self) -> list[Any]:
        return [r.body for r in self.requests]
