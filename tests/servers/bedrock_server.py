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
from urllib.parse import unquote

from servers.http_base import Handler as _Handler
from servers.http_base import Serving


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


class BedrockServer:
    """Scripted bedrock-runtime endpoint. `url` is the endpoint_url to hand to a client."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: list[Reply] = []
        self._lock = threading.Lock()
        server = self

        class Handler(_Handler):
            def do_POST(self) -> None:
                raw = self.read_raw().decode("utf-8")
                path = self.path.split("?")[0]
                parts = path.split("/")
                model_id = unquote(parts[2]) if len(parts) == 4 else ""
                with server._lock:
                    server.requests.append(Request(
                        path, model_id, self.lower_headers(), raw))
                    reply = server._replies.pop(0) if server._replies else Reply(200, message("ok"))
                if len(parts) != 4 or parts[1] != "model" or parts[3] != "invoke":
                    reply = Reply(404, json.dumps({"message": f"Unknown path {path}"}).encode(),
                                  "UnknownOperationException")
                headers = {"x-amzn-RequestId": "req-test"}
                if reply.error_type:
                    headers["x-amzn-ErrorType"] = reply.error_type
                self.send_bytes(reply.status, reply.body, headers)

        self._serving = Serving(Handler)

    @property
    def url(self) -> str:
        return self._serving.url

    def start(self) -> "BedrockServer":
        self._serving.start()
        return self

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._replies.clear()

    def stop(self) -> None:
        self._serving.stop()

    # Scripting: each call queues one reply for the next request.
    def reply(self, body: bytes | str) -> None:
        """A successful InvokeModel whose body is exactly `body`."""
        with self._lock:
            self._replies.append(Reply(200, body.encode() if isinstance(body, str) else body))

    def error(self, status: int, error_type: str, text: str) -> None:
        with self._lock:
            self._replies.append(
                Reply(status, json.dumps({"message": text}).encode(), error_type))
