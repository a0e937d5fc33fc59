import pytest
from fakes import FakeRetriever, chunk, make_state

from korvex.application.stages import RetrieverStage
from korvex.domain.entities import MetadataFilter, RetrievalConfig
from korvex.shared.errors import RetrievalError
from korvex.shared.events import PipelineWarning
from korvex.shared.result import Err, Ok


def test_ok_replaces_chunks_with_the_returned_list(run):
    found = [chunk("c1", "a"), chunk("c2", "b")]
    retriever = FakeRetriever(found)
    stage = RetrieverStage(retriever=retriever)
    state = make_state("q", chunks=[chunk("old")], metadata_filter=None)
    earlier = PipelineWarning(message="m", stage="s")
    state.warnings.append(earlier)
    warnings = state.warnings

    out = run(stage.run(state))

    assert out is state
    assert state.chunks is found
    assert state.warnings is warnings and state.warnings == [earlier]
    assert retriever.calls == [{"query": "q", "top_k": 20, "metadata_filter": None}]
    assert stage._retriever is retriever


def test_empty_result_is_kept_without_warning(run):
    empty = []
    state = make_state(chunks=[chunk("old")])
    run(RetrieverStage(FakeRetriever(empty)).run(state))
    assert state.chunks is empty and state.warnings == []


def test_top_k_and_filter_come_from_each_run_state(run):
    retriever = FakeRetriever([])
    stage = RetrieverStage(retriever)
    flt = MetadataFilter(must={"lang": "en"})
    run(stage.run(make_state("a", retrieval=RetrievalConfig(top_k=3), metadata_filter=flt)))
    run(stage.run(make_state("b", retrieval=RetrievalConfig(top_k=-7))))
    assert retriever.calls[0] == {"query": "a", "top_k": 3, "metadata_filter": flt}
    assert retriever.calls[0]["metadata_filter"] is flt
    assert retriever.calls[1] == {"query": "b", "top_k": -7, "metadata_filter": None}


def test_err_adds_one_warning_and_empties_chunks(run):
    old = [chunk("old")]
    state = make_state(chunks=old)
    earlier = PipelineWarning(message="first", stage="X")
    state.warnings.append(earlier)

    run(RetrieverStage(FakeRetriever(Err(RetrievalError("store down: 503")))).run(state))

    assert state.chunks == [] and state.chunks is not old
    assert old == [chunk("old")]
    assert state.warnings == [
        earlier,
        PipelineWarning(message="Retrieval failed: store down: 503", stage="RetrieverStage"),
    ]


@pytest.mark.parametrize(
    "reply", [ValueError("boom"), None, "not a result"], ids=["raises", "none", "text"]
)
def test_exception_or_non_result_leaves_state_unchanged(run, reply):
    old = [chunk("old")]
    state = make_state(chunks=old)
    stage = RetrieverStage(FakeRetriever(reply))
    if isinstance(reply, Exception):
        with pytest.raises(ValueError, match="^boom$"):
            run(stage.run(state))
    else:
        assert run(stage.run(state)) is state
    assert state.chunks is old and state.warnings == []


def test_a_subclass_keeps_the_stage_name_in_warnings(run):
    class Mine(RetrieverStage):
        pass

    state = make_state()
    run(Mine(FakeRetriever(Err(RetrievalError("x")))).run(state))
    assert state.warnings[0].stage == "RetrieverStage"
    assert Ok([]) != Err(RetrievalError("x"))
