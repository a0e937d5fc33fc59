"""A small Gemini GenerativeService server for tests, on 127.0.0.1.

google-generativeai's asynchronous calls (send_message_async) travel over gRPC only: its REST
transport has no asynchronous client. So this server speaks gRPC, through grpcio, which the
client library itself depends on (the one fake service here not written on the standard library
alone). It serves GenerateContent and StreamGenerateContent from a thread pool, records every
request (method, metadata and the request as a plain dict) and answers with scripted replies
taken in order: a whole answer, a stream of text pieces (optionally failing after some), or an
error status. With no reply scripted it answers "ok".
"""

from __future__ import annotations

import threading
from concurrent import futures
from dataclasses import dataclass, field
from typing import Any

import grpc
from google.ai import generativelanguage_v1beta as glm

SERVICE = "google.ai.generativelanguage.v1beta.GenerativeService"


@dataclass
class Request:
    method: str
    metadata: dict[str, str]
    body: dict


@dataclass
class Reply:
    kind: str  # "text", "stream" or "error"
    text: str = ""
    pieces: list = field(default_factory=list)
    fail_after: int | None = None
    code: grpc.StatusCode = grpc.StatusCode.OK
    message: str = ""


def _response(text: str) -> glm.GenerateContentResponse:
    return glm.GenerateContentResponse(candidates=[{
        "content": {"role": "model", "parts": [{"text": text}]}, "finish_reason": 1}])


class GeminiServer:
    """Scripted GenerativeService. `address` is host:port for an insecure channel."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self._replies: list[Reply] = []
        self._lock = threading.Lock()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        request_type, response_type = glm.GenerateContentRequest, glm.GenerateContentResponse
        handlers = {
            "GenerateContent": grpc.unary_unary_rpc_method_handler(
                self._generate, request_deserializer=request_type.deserialize,
                response_serializer=response_type.serialize),
            "StreamGenerateContent": grpc.unary_stream_rpc_method_handler(
                self._stream, request_deserializer=request_type.deserialize,
                response_serializer=response_type.serialize),
        }
        self._server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(SERVICE, handlers),))
        self._port = self._server.add_insecure_port("127.0.0.1:0")

    def _take(self, method: str, request: Any, context: grpc.ServicerContext) -> Reply:
        body = glm.GenerateContentRequest.to_dict(request)
        metadata = {m.key: m.value for m in context.invocation_metadata()}
        with self._lock:
            self.requests.append(Request(method, metadata, body))
            return self._replies.pop(0) if self._replies else Reply("text", "ok")

    def _generate(self, request: Any, context: grpc.ServicerContext) -> Any:
        reply = self._take("GenerateContent", request, context)
        if reply.kind == "error":
            context.abort(reply.code, reply.message)
        return _response(reply.text)

    def _stream(self, request: Any, context: grpc.ServicerContext) -> Any:
        reply = self._take("StreamGenerateContent", request, context)
        if reply.kind == "error":
            context.abort(reply.code, reply.message)
        for index, piece in enumerate(reply.pieces):
            if reply.fail_after == index:
                context.abort(grpc.StatusCode.UNAVAILABLE, reply.message)
            yield _response(piece)

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self._port}"

    def start(self) -> "GeminiServer":
        self._server.start()
        return self

    def stop(self) -> None:
        self._server.stop(grace=None).wait(5)

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._replies.clear()

    # Scripting: each call queues one reply for the next request.
    def reply(self, text: str) -> None:
        with self._lock:
            self._replies.append(Reply("text", text))

    def stream(self, *pieces: str, fail_after: int | None = None, message: str = "") -> None:
        """Pieces of text; with `fail_after`, the stream fails (UNAVAILABLE, `message`) in place
        of the piece of that index."""
        with self._lock:
            self._replies.append(Reply("stream", pieces=list(pieces), fail_after=fail_after,
                                       message=message))

    def error(self, code: grpc.StatusCode, message: str) -> None:
        with self._lock:
            self._replies.append(Reply("error", code=code, message=message))

    @property
    def bodies(self) -> list[dict]:
        return [r.body for r in self.requests]
