"""CrossEncoderReranker: ordering, cut and threshold against a stand-in CrossEncoder with known
scores, its failures, and a real tiny BERT cross-encoder built offline in the slow tests."""

import asyncio
import concurrent.futures
import sys
import threading
import time
import types

import pytest

from tiny_models import tiny_cross_encoder

from korvex.domain.entities.chunk import Chunk
from korvex.infrastructure.rerankers.cross_encoder import CrossEncoderReranker
from korvex.shared.errors import RerankError
from korvex.shared.result import Err, Ok

INSTALL = "Install 'sentence-transformers' to use CrossEncoderReranker."


class FakeLibrary:
    """Stand-in for sentence_transformers.CrossEncoder: scores come from `scores[content]`."""

    def __init__(self):
        self.scores = {}
        self.builds = []
        self.predicts = []
        self.build_error = None
        self.predict_error = None
        self.output = None
        self.delay = 0.0

    def module(self):
        lib = self

        class CrossEncoder:
            def __init__(self, *args, **kwargs):
                lib.builds.append((args, kwargs, threading.get_ident()))
                if lib.delay:
                    time.sleep(lib.delay)
                if lib.build_error:
                    raise lib.build_error

            def predict(self, *args, **kwargs):
                lib.predicts.append((args, kwargs, threading.get_ident()))
                if lib.predict_error:
                    raise lib.predict_error
                if lib.output is not None:
                    return lib.output
                np = pytest.importorskip("numpy")
                return np.array([lib.scores[text] for _, text in args[0]], dtype=np.float32)

        mod = types.ModuleType("sentence_transformers")
        mod.CrossEncoder = CrossEncoder
        return mod


@pytest.fixture
def lib(monkeypatch):
    fake = FakeLibrary()
    monkeypatch.setitem(sys.modules, "sentence_transformers", fake.module())
    return fake


def chunks_scored(lib, *model_scores, own=0.0):
    """Chunks c0, c1, ... whose model scores are the given ones (exact in float32)."""
    out = []
    for i, s in enumerate(model_scores):
        content = f"text {i}"
        lib.scores[content] = s
        out.append(Chunk(id=f"c{i}", content=content, document_id=f"d{i}", score=own,
                         metadata={"i": i}))
    return out


def rerank(reranker, run, chunks, top_n, **kwargs):
    return run(reranker.arerank(query="q", chunks=chunks, top_n=top_n, **kwargs))


# --- construction -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, name, device",
    [((), {}, "cross-encoder/ms-marco-MiniLM-L-6-v2", "cpu"),
     (("m", "cuda"), {}, "m", "cuda"),
     ((), {"device": "mps", "model_name": "n"}, "n", "mps"),
     ((), {"model": "", "api_key": ""}, "cross-encoder/ms-marco-MiniLM-L-6-v2", "cpu"),
     ((), {"model": "from-config", "api_key": "ignored"}, "from-config", "cpu"),
     (("given",), {"model": ""}, "given", "cpu")],
    ids=["defaults", "positional", "keywords", "config-defaults", "config-model", "empty-model"],
)
def test_constructor(monkeypatch, args, kwargs, name, device):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    r = CrossEncoderReranker(*args, **kwargs)
    assert (r._model_name, r._device, r._model) == (name, device, None)
    assert isinstance(r._executor, concurrent.futures.ThreadPoolExecutor)
    assert r._executor._max_workers == 1
    assert not hasattr(r, "_api_key")


def test_constructor_rejects_unknown_keywords():
    with pytest.raises(TypeError):
        CrossEncoderReranker(top_k=3)


def test_class_surface():
    from korvex.domain.interfaces.reranker import BaseReranker

    assert CrossEncoderReranker.__mro__[1] is BaseReranker
    assert CrossEncoderReranker.__abstractmethods__ == frozenset()
    assert CrossEncoderReranker.__module__ == "korvex.infrastructure.rerankers.cross_encoder"
    assert "Pattern: Adapter." in CrossEncoderReranker.__doc__


def test_registered_and_built_with_the_config_options(lib):
    import korvex.infrastructure.rerankers as package
    from korvex.shared.registry import AdapterRegistry

    assert package.CrossEncoderReranker is CrossEncoderReranker
    registry = AdapterRegistry.reranker()
    assert "cross-encoder" in registry.names()
    r = registry.create("cross-encoder", model="", api_key="")
    assert type(r) is CrossEncoderReranker
    assert r._model_name == "cross-encoder/ms-marco-MiniLM-L-6-v2"
    assert registry.create("cross-encoder", model="tiny", api_key="k")._model_name == "tiny"


# --- ranking --------------------------------------------------------------------------------

CASES = [
    # model scores, top_n, threshold (None: default), expected ids
    ((0.875, 0.125, 0.5), 2, None, ["c0", "c2"]),
    ((0.5, 0.25, 0.75), 10, None, ["c2", "c0", "c1"]),
    ((0.5, 0.25, 0.75), 0, None, []),
    ((0.25, -0.5, 0.0, -0.001), 10, None, ["c0", "c2"]),
    ((0.5, 0.25), 5, 0.5, ["c0"]),
    ((0.1, 0.2), 5, 0.9, []),
    ((0.5, 0.75, 0.5, 0.5), 3, None, ["c1", "c0", "c2"]),
    ((-2.0, -1.0), 5, -1.5, ["c1"]),
    ((0.25, 0.75, 0.5), 2, 0.6, ["c1"]),
    ((0.25, 0.75, 0.5), -1, None, ["c1", "c2"]),
    ((0.25, 0.75, 0.5), -5, None, []),
]


@pytest.mark.parametrize(
    "scores, top_n, threshold, ids", CASES,
    ids=["top-2", "top-n-large", "top-n-zero", "default-threshold", "equal-to-threshold",
         "all-below", "ties-keep-order", "negative-threshold", "cut-before-threshold",
         "negative-top-n-as-slice", "negative-top-n-past-start"],
)
def test_order_cut_and_threshold(lib, run, scores, top_n, threshold, ids):
    chunks = chunks_scored(lib, *scores)
    kwargs = {} if threshold is None else {"score_threshold": threshold}
    result = rerank(CrossEncoderReranker(), run, chunks, top_n, **kwargs)
    assert type(result) is Ok
    assert [c.id for c in result.value] == ids
    assert [c.score for c in result.value] == [scores[int(i[1:])] for i in ids]
    assert len(lib.predicts) == 1


@pytest.mark.parametrize(
    "top_n, threshold, error",
    [(1.5, 0.0, "slice indices must be integers or None or have an __index__ method"),
     (1, None, "must be real number, not NoneType")],
    ids=["float-top-n", "none-threshold"],
)
def test_bad_cut_or_threshold_raises(lib, run, top_n, threshold, error):
    chunks = chunks_scored(lib, 0.5)
    with pytest.raises(TypeError) as info:
        rerank(CrossEncoderReranker(), run, chunks, top_n, score_threshold=threshold)
    assert str(info.value) == error


def test_model_scores_replace_the_chunks_own(lib, run):
    chunks = chunks_scored(lib, 0.25, 0.75)
    chunks[0].score, chunks[1].score = 0.99, 0.01
    before = list(chunks)
    result = rerank(CrossEncoderReranker(), run, chunks, 5)
    first, second = result.value
    assert (first.id, first.score, second.id, second.score) == ("c1", 0.75, "c0", 0.25)
    assert type(first) is Chunk and first is not chunks[1]
    assert (first.content, first.document_id) == ("text 1", "d1")
    assert first.metadata is chunks[1].metadata
    assert chunks == before and [c.score for c in chunks] == [0.99, 0.01]


def test_predict_gets_all_pairs_in_one_call(lib, run):
    chunks = chunks_scored(lib, 0.1, 0.2, 0.3)
    r = CrossEncoderReranker("my-ce", "cpu")
    run(r.arerank("what?", chunks, 2))
    assert [b[:2] for b in lib.builds] == [(("my-ce",), {"device": "cpu"})]
    assert [p[:2] for p in lib.predicts] == [
        (([("what?", "text 0"), ("what?", "text 1"), ("what?", "text 2")],), {})]
    assert lib.builds[0][2] == lib.predicts[0][2] != threading.get_ident()


@pytest.mark.parametrize("output, ids", [([0.5], ["c0"]), ([0.5, 0.75, 0.9, 1.0], ["c1", "c0"])],
                         ids=["fewer-scores", "more-scores"])
def test_pairing_stops_at_the_shorter_list(lib, run, output, ids):
    chunks = chunks_scored(lib, 0.0, 0.0)
    np = pytest.importorskip("numpy")
    lib.output = np.array(output)
    assert [c.id for c in rerank(CrossEncoderReranker(), run, chunks, 5).value] == ids


def test_nan_scores_are_dropped(lib, run):
    chunks = chunks_scored(lib, float("nan"), 0.5, float("nan"), 0.25)
    result = rerank(CrossEncoderReranker(), run, chunks, 10)
    assert [c.id for c in result.value] == ["c1", "c3"]


def test_empty_chunks_need_no_library(monkeypatch, run):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    r = CrossEncoderReranker()
    result = rerank(r, run, [], 5)
    assert result == Ok([])
    assert r._model is None


# --- failures -------------------------------------------------------------------------------


def test_missing_library_is_err_and_tried_again(monkeypatch, run):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    chunk = Chunk(id="a", content="x", document_id="d")
    r = CrossEncoderReranker()
    for _ in range(2):
        result = rerank(r, run, [chunk], 1)
        assert type(result) is Err and type(result.error) is RerankError
        assert str(result.error) == INSTALL
    lib = FakeLibrary()
    lib.scores["x"] = 0.5
    monkeypatch.setitem(sys.modules, "sentence_transformers", lib.module())
    assert [c.score for c in rerank(r, run, [chunk], 1).value] == [0.5]


def test_load_failure_cause(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    r = CrossEncoderReranker()

    def load():
        with pytest.raises(ImportError) as info:
            r._load()
        return info.value

    error = r._executor.submit(load).result()
    assert str(error) == INSTALL and isinstance(error.__cause__, ImportError)


def test_failed_load_is_tried_again(lib, run):
    chunks = chunks_scored(lib, 0.5)
    lib.build_error = OSError("cannot find model 'x'")
    r = CrossEncoderReranker("x")
    result = rerank(r, run, chunks, 1)
    assert type(result.error) is RerankError and str(result.error) == "cannot find model 'x'"
    assert r._model is None
    lib.build_error = None
    assert type(rerank(r, run, chunks, 1)) is Ok
    assert type(rerank(r, run, chunks, 1)) is Ok
    assert len(lib.builds) == 2


@pytest.mark.parametrize(
    "error, output, text",
    [(RuntimeError("predict broke"), None, "predict broke"),
     (None, [[0.1, 0.2]], "float() argument must be a string or a real number, not 'list'")],
    ids=["predict-raises", "not-numbers"],
)
def test_scoring_failure_keeps_the_model(lib, run, error, output, text):
    chunks = chunks_scored(lib, 0.5)
    lib.predict_error = error
    if output is not None:
        np = pytest.importorskip("numpy")
        lib.output = np.array(output)
    r = CrossEncoderReranker()
    result = rerank(r, run, chunks, 1)
    assert type(result) is Err and type(result.error) is RerankError
    assert str(result.error) == text
    assert r._model is not None and len(lib.builds) == 1


def test_top_n_zero_still_loads(lib, run):
    chunks = chunks_scored(lib, 0.5)
    r = CrossEncoderReranker()
    assert rerank(r, run, chunks, 0) == Ok([])
    assert r._model is not None


def test_two_calls_on_a_fresh_instance_load_once(lib, run):
    lib.delay = 0.1
    chunks = chunks_scored(lib, 0.5, 0.75)
    r = CrossEncoderReranker()

    async def go():
        return await asyncio.gather(r.arerank("q", chunks, 1), r.arerank("q", chunks, 2))

    first, second = run(go())
    assert [c.id for c in first.value] == ["c1"]
    assert [c.id for c in second.value] == ["c1", "c0"]
    assert len(lib.builds) == 1 and len(lib.predicts) == 2


def test_cancelled_caller_gets_cancellation(lib):
    lib.delay = 0.3
    chunks = chunks_scored(lib, 0.5)
    r = CrossEncoderReranker()

    async def go():
        task = asyncio.ensure_future(r.arerank("q", chunks, 1))
        await asyncio.sleep(0.05)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(go())


# --- a real cross-encoder -------------------------------------------------------------------


@pytest.mark.slow
def test_real_cross_encoder_orders_by_its_scores(tmp_path, monkeypatch, run):
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    model_dir = tiny_cross_encoder(tmp_path / "tiny-ce")
    from sentence_transformers import CrossEncoder

    texts = ["paris is the capital of france", "the cat sat on the mat", "what is a dog",
             "where is the mat"]
    chunks = [Chunk(id=str(i), content=t, document_id="d", score=1.0)
              for i, t in enumerate(texts)]
    query = "what is the capital of france"
    direct = CrossEncoder(model_dir, device="cpu").predict([(query, t) for t in texts]).tolist()
    expected = sorted(range(len(texts)), key=lambda i: -direct[i])[:3]

    r = CrossEncoderReranker(model_dir)
    result = run(r.arerank(query=query, chunks=chunks, top_n=3, score_threshold=0.0))
    assert type(result) is Ok
    assert [c.id for c in result.value] == [str(i) for i in expected]
    assert [c.score for c in result.value] == pytest.approx([direct[i] for i in expected],
                                                            abs=1e-6)
    assert type(r._model).__name__ == "CrossEncoder"
