"""A small Anthropic Messages server for tests, on 127.0.0.1.

It serves POST /v1/messages from a thread, records every request (path, headers and JSON body)
and answers with scripted replies taken in order: a whole message, a stream of server-sent
events (optionally paced, to see whether a client hangs up early), or an error status. With no
reply scripted it answers "ok".
"""

from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any

from servers.http_base import Handler as _Handler
from servers.http_base import Request, Serving, StreamEnd, wait_stream_end


@dataclass
class Reply:
    kind: str  # "json", "stream" or "error"
    blocks: list = field(default_factory=list)
    pieces: list = field(default_factory=list)
    status: int = 200
    message: str = ""
    fail_after: int | None = None  # stream: an error event after this many pieces
    interval: float = 0.0


class AnthropicServer:
    """Scripted Messages endpoint. `url` is the base URL to hand to a client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self.stream_ends: list[StreamEnd] = []
        self._replies: list[Reply] = []
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_POST(self) -> None:
                _, body = self.read_json()
                with server._lock:
                    server.requests.append(Request(self.path, self.lower_headers(), body))
                    reply = server._replies.pop(0) if server._replies else Reply(
                        "json", blocks=[{"type": "text", "text": "ok"}])
                if self.path.split("?")[0] != "/v1/messages":
                    reply = Reply("error", status=404, message=f"Unknown path {self.path}")
                model = (body or {}).get("model", "")
                getattr(self, "_send_" + reply.kind)(reply, model)

            def _send_json(self, reply: Reply, model: str) -> None:
                if reply.interval:
                    time.sleep(reply.interval)
                self.send_json(200, {
                    "id": "msg_test", "type": "message", "role": "assistant", "model": model,
                    "content": reply.blocks, "stop_reason": "end_turn", "stop_sequence": None,
                    "usage": {"input_tokens": 1, "output_tokens": 1},
                })

            def _send_error(self, reply: Reply, model: str) -> None:
                self.send_json(reply.status, {
                    "type": "error",
                    "error": {"type": "invalid_request_error", "message": reply.message},
                })

            def _event(self, name: str, data: dict) -> None:
                self.send_event(f"event: {name}\ndata: {json.dumps(data)}")

            def _send_stream(self, reply: Reply, model: str) -> None:
                self.start_events()
                written = 0
                try:
                    self._event("message_start", {"type": "message_start", "message": {
                        "id": "msg_test", "type": "message", "role": "assistant", "model": model,
                        "content": [], "stop_reason": None, "stop_sequence": None,
                        "usage": {"input_tokens": 1, "output_tokens": 0}}})
                    self._event("content_block_start", {
                        "type": "content_block_start", "index": 0,
                        "content_block": {"type": "text", "text": ""}})
                    for piece in reply.pieces:
                        if reply.fail_after is not None and written == reply.fail_after:
                            self._event("error", {"type": "error", "error": {
                                "type": "overloaded_error", "message": reply.message}})
                            break
                        if reply.interval:
                            time.sleep(reply.interval)
                        self._event("content_block_delta", {
                            "type": "content_block_delta", "index": 0,
                            "delta": {"type": "text_delta", "text": piece}})
                        written += 1
                    else:
                        self._event("content_block_stop",
                                    {"type": "content_block_stop", "index": 0})
                        self._event("message_delta", {
                            "type": "message_delta",
                            "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                            "usage": {"output_tokens": written}})
                        self._event("message_stop", {"type": "message_stop"})
                    completed = written == len(reply.pieces)
                except (BrokenPipeError, ConnectionResetError):
                    completed = False
                with server._lock:
                    server.stream_ends.append(StreamEnd(written, completed))

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url

    def start(self) -> "AnthropicServer":
        self._serving.start()
        return self

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self.stream_ends.clear()
            self._replies.clear()

    def stop(self) -> None:
        self._serving.stop()

    # Scripting: each call queues one reply for the next request.
    def reply(self, *blocks: dict, delay: float = 0.0) -> None:
        """A whole message made of these content blocks, sent after `delay` seconds."""
        with self._lock:
            self._replies.append(Reply("json", blocks=list(blocks), interval=delay))

    def stream(self, *pieces: str, fail_after: int | None = None, message: str = "",
               interval: float = 0.0) -> None:
        """A stream of text deltas; with `fail_after`, an error event takes the place of the
        piece of that index. `interval` paces the pieces (seconds before each)."""
        with self._lock:
            self._replies.append(Reply("stream", pieces=list(pieces), fail_after=fail_after,
                                       message=message, interval=interval))

    def error(self, status: int, message: str) -> None:
        with self._lock:
            self._replies.append(Reply("error", status=status, message=message))

    def wait_stream_end(self, timeout: float = 5.0) -> StreamEnd:
        """The end of the first stream, once the server has seen it (bounded wait)."""
        return wait_stream_end(self._lock, self.stream_ends, timeout)

    @property
    def bodies(self) -> list[Any]:
        return [r.body for r in self.requests]
