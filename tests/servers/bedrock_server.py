"""A small Amazon Bedrock runtime server for tests, on 127.0.0.1.

It serves InvokeModel (POST /model/<url-quoted model id>/invoke) from a thread, records every
request (path, model id, headers and the raw body text) and answers with scripted replies taken
in order: a raw model reply body or an AWS error (status, error type and message, as the AWS
JSON protocols send them). With no reply scripted it answers an Anthropic message whose text is
"ok". The request signature is recorded, not checked.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import unquote


@dataclass
class Request:
    path: str
    model_id: str
    headers: dict[str, str]
    body: str


@dataclass
class Reply:
    status: int
    body: bytes
    error_type: str = ""


def message(*texts: str) -> bytes:
    """An Anthropic message reply body with one text block per text."""
    return json.dumps({
        "id": "msg_bdrk_test", "type": "message", "role": "assistant",
        "model": "claude", "content": [{"type": "text", "text": t} for t in texts],
        "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 1, "output_tokens": 1},
    }).encode()


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass


class BedrockServer:
    """Scripted bedrock-runtime endpoint. `url` is the endpoint_url to hand to a client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: list[Reply] = []
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode("utf-8")
                path = self.path.split("?")[0]
                parts = path.split("/")
                model_id = unquote(parts[2]) if len(parts) == 4 else ""
                with server._lock:
                    server.requests.append(Request(
                        path, model_id, {k.lower(): v for k, v in self.headers.items()}, raw))
                    reply = server._replies.pop(0) if server._replies else Reply(200, message("ok"))
                if len(parts) != 4 or parts[1] != "model" or parts[3] != "invoke":
                    reply = Reply(404, json.dumps({"message": f"Unknown path {path}"}).encode(),
                                  "UnknownOperationException")
                self.send_response(reply.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply.body)))
                self.send_header("x-amzn-RequestId", "req-test")
                if reply.error_type:
                    self.send_header("x-amzn-ErrorType", reply.error_type)
                self.end_headers()
                self.wfile.write(reply.body)

        self._server = _QuietServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def start(self) -> "BedrockServer":
        self._thread.start()
        return self

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._replies.clear()

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    # Scripting: each call queues one reply for the next request.
    def reply(self, body: bytes | str) -> None:
        """A successful InvokeModel whose body is exactly `body`."""
        with self._lock:
            self._replies.append(Reply(200, body.encode() if isinstance(body, str) else body))

    def error(self, status: int, error_type: str, text: str) -> None:
        with self._lock:
            self._replies.append(
                Reply(status, json.dumps({"message": text}).encode(), error_type))
