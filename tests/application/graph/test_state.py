import dataclasses
from dataclasses import dataclass, field
from typing import Annotated, Optional

import pytest

from korvex.application.graph.channels import append, extend, overwrite
from korvex.application.graph.state import IndexingContext, RAGState, _get_reducer, merge_state
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.config import AgentConfig
from korvex.domain.entities.query import Query, QueryContext
from korvex.shared.events import PipelineWarning

RAG_FIELDS = [
    "query_context", "agent_config", "metadata_filter", "chunks", "reranker_scores", "answer",
    "structured_answer", "stream_gen", "low_confidence", "retry_count", "warnings",
    "parallel_results", "extra",
]
EXTENDED = {"chunks", "warnings", "parallel_results"}


@pytest.fixture
def ctx():
    return QueryContext(query=Query(text="what?"))


@pytest.fixture
def cfg():
    return AgentConfig(name="agent", prompt_name="default-rag")


def test_rag_state_defaults(ctx, cfg):
    s = RAGState(ctx, cfg)
    assert [f.name for f in dataclasses.fields(RAGState)] == RAG_FIELDS
    assert s.query_context is ctx and s.agent_config is cfg
    assert s.metadata_filter is None and s.answer is None
    assert s.structured_answer is None and s.stream_gen is None
    assert (s.chunks, s.reranker_scores, s.warnings, s.parallel_results, s.extra) == (
        [], {}, [], [], {})
    assert s.low_confidence is False and s.retry_count == 0
    other = RAGState(ctx, cfg)
    s.chunks.append(Chunk("c1", "text", "d1"))
    assert other.chunks == []
    assert s != other
    assert RAGState.__hash__ is None
    with pytest.raises(TypeError):
        RAGState(ctx)


def test_rag_state_documentation():
    assert "Mutable channel state for a RAG query graph run." in RAGState.__doc__
    assert ("holds run-time state only — does NOT execute nodes or own infrastructure."
            in RAGState.__doc__)
    assert "State for indexing pipeline runs." in IndexingContext.__doc__
    assert ("holds documents, chunks, and embeddings produced during indexing."
            in IndexingContext.__doc__)


def test_indexing_context_fields():
    c = IndexingContext("docs")
    assert [f.name for f in dataclasses.fields(IndexingContext)] == [
        "collection", "documents", "chunks", "embeddings", "warnings", "extra"]
    assert (c.collection, c.documents, c.chunks, c.embeddings, c.warnings, c.extra) == (
        "docs", [], [], [], [], {})
    assert IndexingContext("docs") == c and c.documents is not IndexingContext("docs").documents


@pytest.mark.parametrize("name", RAG_FIELDS)
def test_rag_state_reducers(name):
    expected = extend if name in EXTENDED else overwrite
    assert _get_reducer(RAGState, name) is expected


@pytest.mark.parametrize("name", ["collection", "documents", "chunks", "embeddings", "warnings",
                                  "extra", "not_a_field"])
def test_indexing_context_reducers(name):
    assert _get_reducer(IndexingContext, name) is overwrite


def test_unknown_field_and_unresolvable_declarations():
    assert _get_reducer(RAGState, "nope") is overwrite

    class Broken:
        __annotations__ = {"x": "DoesNotExist"}

    assert _get_reducer(Broken, "x") is overwrite
    assert _get_reducer(42, "x") is overwrite


@dataclass
class Custom:
    labelled: Annotated[list, "label", append] = field(default_factory=list)
    deep: Optional[Annotated[list, extend]] = None
    only_label: Annotated[int, "label", 3] = 0


def test_reducer_from_application_records():
    assert _get_reducer(Custom, "labelled") is append
    assert _get_reducer(Custom, "deep") is overwrite
    assert _get_reducer(Custom, "only_label") is overwrite
    merged = merge_state(Custom, Custom(labelled=[1]), Custom(labelled=[2]))
    assert merged.labelled == [1, [2]]


def test_merge_state(ctx, cfg):
    c1, c2 = Chunk("c1", "one", "d"), Chunk("c2", "two", "d")
    w = PipelineWarning(message="m", stage="s")
    base = RAGState(ctx, cfg, chunks=[c1], answer="old", retry_count=1)
    update = RAGState(ctx, cfg, chunks=[c2], warnings=[w], answer=None, retry_count=2)
    merged = merge_state(RAGState, base, update)
    assert merged is not base and merged is not update
    assert merged.chunks == [c1, c2] and merged.chunks[0] is c1
    assert merged.warnings == [w]
    assert merged.answer is None and merged.retry_count == 2
    assert merged.reranker_scores is update.reranker_scores
    assert base.chunks == [c1] and update.chunks == [c2] and base.answer == "old"
    assert merged == RAGState(ctx, cfg, chunks=[c1, c2], warnings=[w], retry_count=2)


def test_merge_state_with_itself_doubles_lists(ctx, cfg):
    c1 = Chunk("c1", "one", "d")
    s = RAGState(ctx, cfg, chunks=[c1], parallel_results=[ValueError("x")])
    merged = merge_state(RAGState, s, s)
    assert merged.chunks == [c1, c1]
    assert len(merged.parallel_results) == 2


def test_merge_state_errors(ctx, cfg):
    s = RAGState(ctx, cfg)
    with pytest.raises(TypeError):
        merge_state(int, s, s)
    with pytest.raises(AttributeError):
        merge_state(RAGState, s, IndexingContext("docs"))
    broken = RAGState(ctx, cfg, chunks=None)
    with pytest.raises(TypeError):
        merge_state(RAGState, s, broken)
    assert s.chunks == [] and broken.chunks is None


def test_merge_keeps_fields_beyond_cls(ctx, cfg):
    @dataclass
    class Small:
        answer: Optional[str] = None

    base = RAGState(ctx, cfg, answer="a", retry_count=7)
    merged = merge_state(Small, base, Small(answer="b"))
    assert type(merged) is RAGState
    assert merged.answer == "b" and merged.retry_count == 7
