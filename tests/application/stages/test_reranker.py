import pytest
from fakes import FakeReranker, chunk, make_state

from korvex.application.stages import RerankerStage
from korvex.domain.entities import RetrievalConfig
from korvex.domain.entities.reranker_config import RerankerConfig
from korvex.shared.errors import RerankError
from korvex.shared.events import PipelineWarning
from korvex.shared.result import Err, Ok


def test_no_chunks_skips_the_reranker(run):
    reranker = FakeReranker()
    state = make_state()
    chunks, scores, warnings = state.chunks, state.reranker_scores, state.warnings
    assert run(RerankerStage(reranker).run(state)) is state
    assert reranker.calls == []
    assert state.chunks is chunks and state.reranker_scores is scores
    assert state.warnings is warnings and warnings == []


@pytest.mark.parametrize(
    "agent, override, expected",
    [
        (RetrievalConfig(), None, (5, 0.45)),
        (RetrievalConfig(), RerankerConfig(), (5, 0.0)),
        (RetrievalConfig(top_n=10, score_threshold=0.9), RerankerConfig(top_n=3, score_threshold=0.2, model="m"), (3, 0.2)),
        (RetrievalConfig(top_n=7, score_threshold=0.1), None, (7, 0.1)),
    ],
    ids=["agent-defaults", "override-defaults", "override-wins-whole", "agent-settings"],
)
def test_cut_and_threshold_come_from_one_record(run, agent, override, expected):
    reranker = FakeReranker(Ok([]))
    state = make_state("q", chunks=[chunk("a", score=0.5)], retrieval=agent)
    chunks = state.chunks
    run(RerankerStage(reranker=reranker, config=override).run(state))
    [call] = reranker.calls
    assert (call["top_n"], call["score_threshold"]) == expected
    assert call["query"] == "q" and call["chunks"] is chunks


def test_override_is_read_at_every_run(run):
    reranker = FakeReranker(Ok([]))
    config = RerankerConfig()
    stage = RerankerStage(reranker, config)
    assert stage._config is config and stage._reranker is reranker
    run(stage.run(make_state(chunks=[chunk("a")])))
    config.top_n = 2
    run(stage.run(make_state(chunks=[chunk("a")])))
    assert [c["top_n"] for c in reranker.calls] == [5, 2]


def test_ok_sets_chunks_and_a_new_score_map(run):
    ranked = [chunk("b", score=0.9), chunk("a", score=0.7), chunk("b", score=0.4)]
    state = make_state(chunks=[chunk("a"), chunk("b")])
    old_scores = state.reranker_scores
    old_scores["zzz"] = 1.0
    run(RerankerStage(FakeReranker(Ok(ranked))).run(state))
    assert state.chunks is ranked
    assert state.reranker_scores == {"b": 0.4, "a": 0.7}
    assert list(state.reranker_scores) == ["b", "a"]
    assert state.reranker_scores is not old_scores and old_scores == {"zzz": 1.0}


def test_empty_ranking_clears_scores(run):
    state = make_state(chunks=[chunk("a")])
    state.reranker_scores = {"a": 0.3}
    run(RerankerStage(FakeReranker(Ok([]))).run(state))
    assert state.chunks == [] and state.reranker_scores == {}


def test_second_stage_replaces_the_scores_of_the_first(run):
    state = make_state(chunks=[chunk("a", score=0.9), chunk("b", score=0.8)])
    run(RerankerStage(FakeReranker(), RerankerConfig(top_n=2)).run(state))
    assert state.reranker_scores == {"a": 0.9, "b": 0.8}
    run(RerankerStage(FakeReranker(Ok([chunk("b", score=0.1)]))).run(state))
    assert state.reranker_scores == {"b": 0.1}


def test_err_adds_a_warning_and_keeps_chunks_and_scores(run):
    chunks = [chunk("a")]
    state = make_state(chunks=chunks)
    scores = {"a": 0.5}
    state.reranker_scores = scores
    earlier = PipelineWarning(message="m", stage="s")
    state.warnings.append(earlier)
    run(RerankerStage(FakeReranker(Err(RerankError("model gone")))).run(state))
    assert state.chunks is chunks and state.reranker_scores is scores and scores == {"a": 0.5}
    assert state.warnings == [
        earlier,
        PipelineWarning(message="Reranking failed: model gone", stage="RerankerStage"),
    ]


@pytest.mark.parametrize("reply", [RuntimeError("boom"), None], ids=["raises", "none"])
def test_exception_or_non_result_leaves_state_unchanged(run, reply):
    chunks = [chunk("a")]
    state = make_state(chunks=chunks)
    stage = RerankerStage(FakeReranker(reply))
    if reply is None:
        run(stage.run(state))
    else:
        with pytest.raises(RuntimeError, match="^boom$"):
            run(stage.run(state))
    assert state.chunks is chunks and state.reranker_scores == {} and state.warnings == []
