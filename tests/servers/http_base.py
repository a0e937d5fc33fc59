"""What the fake HTTP servers for tests share: a quiet threaded server on a free 127.0.0.1 port,
a request handler that reads JSON bodies and writes JSON or server-sent-event replies, and the
start and stop of the serving thread. Each server keeps its own routes and wire format.
"""

from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a client that hung up early (a cancelled call) is part of the tests


class Handler(BaseHTTPRequestHandler):
    """A handler that logs nothing, with helpers to read a request and write a reply."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:  # keep test output clean
        pass

    def read_raw(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def read_json(self, empty: Any = None) -> tuple[bytes, Any]:
        """The raw body and its JSON value (`empty` for an empty body)."""
        raw = self.read_raw()
        return raw, (json.loads(raw) if raw else empty)

    def lower_headers(self) -> dict[str, str]:
        return {k.lower(): v for k, v in self.headers.items()}

    def send_bytes(self, status: int, data: bytes, headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status: int, payload: Any) -> None:
        self.send_bytes(status, json.dumps(payload).encode())

    def start_events(self) -> None:
        """Headers of a server-sent-event stream; the connection closes after it."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def send_event(self, text: str) -> None:
        """One event (its lines without the blank line that ends it), flushed at once."""
        self.wfile.write(text.encode() + b"\n\n")
        self.wfile.flush()


class Serving:
    """A QuietServer for `handler` on 127.0.0.1:`port` (0: a free one) run by a daemon thread."""

    def __init__(self, handler: type[BaseHTTPRequestHandler], port: int = 0) -> None:
        self.httpd = QuietServer(("127.0.0.1", port), handler)
        self.port: int = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self, join: bool = True) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        if join:
            self._thread.join(timeout=5)


@dataclass
class Request:
    path: str
    headers: dict[str, str]
    body: Any


@dataclass
class StreamEnd:
    """How one stream ended on the server: pieces written and whether all of them went out."""

    written: int
    completed: bool


def wait_stream_end(lock: threading.Lock, ends: list[StreamEnd],
                    timeout: float = 5.0) -> StreamEnd:
    """The end of the first stream in `ends`, once the server has seen it (bounded wait)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with lock:
            if ends:
                return ends[0]
        time.sleep(0.01)
    raise AssertionError("the stream did not end on the server")
