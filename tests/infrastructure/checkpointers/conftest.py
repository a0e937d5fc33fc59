"""Run states that hold every kind of value the checkpoint encoding carries."""

import dataclasses
import datetime
import enum
import math

import pydantic
import pytest

from korvex.application.graph.state import RAGState
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.config import (AgentConfig, MemoryConfig, OutputConfig, OutputMode,
                                           RetrievalConfig)
from korvex.domain.entities.query import MetadataFilter, Query, QueryContext
from korvex.domain.entities.response import AgentResponse
from korvex.shared.errors import RetrievalError
from korvex.shared.events import PipelineWarning


class Answer(pydantic.BaseModel):
    """A structured answer schema, as an application declares one."""

    title: str
    score: float = 0.0
    tags: list[str] = []


class Colour(enum.Enum):
    RED = "red"


def make_state(messages=2, chunks=2):
    """A RAGState with every field set, nested records included."""
    return RAGState(
        query_context=QueryContext(
            query=Query(text="what is korvex?", metadata_filter=MetadataFilter(must={"lang": "en"}),
                        session_id="s-1", extra={"n": 1}),
            session_id="s-1",
            history=[{"role": "user" if i % 2 == 0 else "assistant", "content": f"message {i}"}
                     for i in range(messages)]),
        agent_config=AgentConfig(
            name="agent", prompt_name="default-rag",
            retrieval=RetrievalConfig(top_k=7, top_n=3, score_threshold=0.25, min_results=2),
            output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE),
            memory=MemoryConfig(summary_prompt="sum", max_turns_before_summary=4),
            stream=False, accept_agent_input=True),
        metadata_filter=MetadataFilter(must={"lang": "en"}, should={"tier": [1, 2]},
                                       must_not={"draft": True}),
        chunks=[Chunk(id=f"c{i}", content=f"chunk text {i} " * 20, document_id=f"d{i % 3}",
                      score=1.0 / (i + 1), metadata={"page": i, "source": "manual.pdf"})
                for i in range(chunks)],
        reranker_scores={f"c{i}": 0.5 + i / 100 for i in range(chunks)},
        answer="korvex is a RAG library",
        structured_answer=Answer(title="korvex", score=0.9, tags=["rag"]),
        low_confidence=True,
        retry_count=2,
        warnings=[PipelineWarning(message="Reranking failed: timeout", stage="rerank")],
        parallel_results=[AgentResponse(output="sub", chunks=[], metadata={"k": "v"}),
                          RetrievalError("no index")],
        extra={"k": [1, -2**70, 2.5, math.inf, -0.0, "\ud800 lone", b"\x00\xff", None, True,
                     (1, "t"), {1, 2}, frozenset({"f"})],
               "nested": {"a": {"b": [{"c": Colour.RED}]}}, 7: "int key", (1, 2): "tuple key",
               "kind": OutputMode.OFF, "cls": Answer,
               "published": datetime.date(2024, 5, 1)},
    )


def assert_same_state(got, want):
    """Field-by-field equality; errors, which compare by identity, by class and args."""
    assert type(got) is RAGState and got is not want
    for name in (f.name for f in dataclasses.fields(RAGState)):
        if name == "parallel_results":
            continue
        assert getattr(got, name) == getattr(want, name), name
    assert len(got.parallel_results) == len(want.parallel_results)
    for g, w in zip(got.parallel_results, want.parallel_results):
        if isinstance(w, BaseException):
            assert type(g) is type(w) and g.args == w.args
        else:
            assert g == w
    assert got.agent_config.output.schema is want.agent_config.output.schema
    assert got.agent_config.output.mode is want.agent_config.output.mode
    assert type(got.structured_answer) is type(want.structured_answer)
    assert got.structured_answer.model_fields_set == want.structured_answer.model_fields_set


@pytest.fixture
def state():
    return make_state()
