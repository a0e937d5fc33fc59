"""Fakes of the ports for tests and benchmarks.

Each fake derives from its port, answers at once (no sleeping unless asked), and records the
calls it received so that tests can check the exact arguments. Import with `from fakes import ...`
(tests/ is on sys.path through tests/conftest.py).
"""

import asyncio
import hashlib

from korvex.application.graph import RAGState
from korvex.domain.entities import (
    AgentConfig,
    AgentResponse,
    Chunk,
    OutputConfig,
    PromptTemplate,
    Query,
    QueryContext,
    RetrievalConfig,
)
from korvex.domain.interfaces import BaseEmbedder, BaseLLMProvider, BaseReranker, BaseRetriever
from korvex.shared.errors import PromptError
from korvex.shared.result import Err, Ok


_UNSET = object()  # no scripted result: FakeReranker ranks itself, FakeRetriever finds nothing


def _result(value):
    """A scripted reply: an exception instance is raised, a Result (or anything else) returned."""
    if isinstance(value, BaseException):
        raise value
    return value


class ScriptedLLM(BaseLLMProvider):
    """LLM whose ainvoke answers with the scripted replies in turn (the last one repeats).

    A reply that is a str is wrapped in Ok; an exception instance is raised; anything else
    (Ok, Err, None, ...) is returned as it is. `astream` is an async generator yielding `pieces`;
    `stream_reads` counts how many streams were actually started.
    """

    def __init__(self, *replies, pieces=("Hello", ", ", "world")):
        self.replies = list(replies) or ["answer"]
        self.pieces = list(pieces)
        self.calls = []  # (messages, kwargs) of every ainvoke
        self.stream_calls = []  # (messages, kwargs) of every stream once it is read
        self.stream_reads = 0

    async def ainvoke(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        reply = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        if isinstance(reply, str):
            return Ok(reply)
        return _result(reply)

    async def astream(self, messages, **kwargs):
        self.stream_reads += 1
        self.stream_calls.append((messages, kwargs))
        for piece in self.pieces:
            yield piece


class HashEmbedder(BaseEmbedder):
    """Deterministic embedder: a text's vector comes from its SHA-256 digest."""

    def __init__(self, dim=8):
        self.dim = dim

    def _vector(self, text):
        digest = hashlib.sha256(text.encode("utf-8")).digest()
        return [b / 255.0 for b in digest[: self.dim]]

    async def embed_query(self, text):
        return Ok(self._vector(text))

    async def embed_documents(self, texts):
        return Ok([self._vector(t) for t in texts])


class FakeRetriever(BaseRetriever):
    """Retriever that answers with `result` (a list of chunks is wrapped in Ok; an exception
    instance is raised; anything else is returned as it is)."""

    def __init__(self, result=_UNSET):
        self.result = [] if result is _UNSET else result
        self.calls = []  # kwargs of every aretrieve

    async def aretrieve(self, query, top_k=20, metadata_filter=None):
        self.calls.append({"query": query, "top_k": top_k, "metadata_filter": metadata_filter})
        if isinstance(self.result, list):
            return Ok(self.result)
        return _result(self.result)


class FakeReranker(BaseReranker):
    """Reranker that orders by score (best first), drops scores below the threshold and keeps
    `top_n`; or answers with `result` when one is given (an exception instance is raised)."""

    def __init__(self, result=_UNSET):
        self.result = result
        self.calls = []  # kwargs of every arerank

    async def arerank(self, query, chunks, top_n, score_threshold=0.0):
        self.calls.append(
            {"query": query, "chunks": chunks, "top_n": top_n, "score_threshold": score_threshold}
        )
        if self.result is not _UNSET:
            return _result(self.result)
        ranked = sorted(chunks, key=lambda c: c.score, reverse=True)
        return Ok([c for c in ranked if c.score >= score_threshold][:top_n])


class FakePromptRegistry:
    """Prompt registry (structural port) over a dict; `get` gives Ok or Err(PromptError)."""

    def __init__(self, templates=None):
        self.templates = dict(templates or {})
        self.lookups = []

    def get(self, name):
        self.lookups.append(name)
        if name in self.templates:
            return Ok(PromptTemplate(name=name, template=self.templates[name]))
        return Err(PromptError(f"Prompt '{name}' not found."))

    def register(self, template):
        self.templates[template.name] = template.template


class FakeAgent:
    """Sub-agent for the parallel stage: `ainvoke(query)` gives AgentResponse(output=output)
    after `delay` seconds, or raises `error`. Records the order of starts and finishes."""

    def __init__(self, output="out", delay=0.0, error=None, log=None):
        self.output = output
        self.delay = delay
        self.error = error
        self.log = log if log is not None else []
        self.calls = []

    async def ainvoke(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.log.append(("start", self.output))
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.error is not None:
            raise self.error
        self.log.append(("end", self.output))
        return AgentResponse(output=self.output)


def chunk(cid, content="", score=0.0, document_id="doc"):
    return Chunk(id=cid, content=content, document_id=document_id, score=score)


def make_state(text="what is korvex?", *, history=None, chunks=None, prompt_name="default-rag",
               retrieval=None, schema=None, mode=None, stream=False, metadata_filter=None):
    """A fresh RAGState for one query, with an AgentConfig built from the keyword settings."""
    output = OutputConfig() if schema is None and mode is None else OutputConfig(schema=schema)
    if mode is not None:
        output.mode = mode
    config = AgentConfig(
        name="test-agent",
        prompt_name=prompt_name,
        retrieval=retrieval if retrieval is not None else RetrievalConfig(),
        output=output,
        stream=stream,
    )
    query = Query(text=text)
    context = QueryContext(query=query, history=history if history is not None else [])
    state = RAGState(query_context=context, agent_config=config, metadata_filter=metadata_filter)
    if chunks is not None:
        state.chunks = chunks
    return state
