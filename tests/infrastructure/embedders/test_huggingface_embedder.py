"""HuggingFaceEmbedder: a stand-in transformers module for the call shapes, the pooling and the
failures, and a tiny BERT built by the test behind the real feature-extraction pipeline."""

import asyncio
import concurrent.futures
import sys
import threading
import types

import pytest

from tiny_models import tiny_encoder

from korvex.infrastructure.embedders import HuggingFaceEmbedder
from korvex.shared.errors import EmbeddingError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

INSTALL = "Install 'transformers' and 'torch' to use HuggingFaceEmbedder."


class FakeTransformers:
    """Stand-in for transformers.pipeline("feature-extraction", model=..., device=...)."""

    def __init__(self):
        self.builds, self.calls = [], []
        self.rows = {}  # text -> token rows; default: one row per character, [i, len(text)]
        self.build_error = None
        self.call_error = None

    def module(self):
        lib = self

        def pipeline(*args, **kwargs):
            lib.builds.append((args, kwargs, threading.get_ident()))
            if lib.build_error:
                raise lib.build_error

            def run(*call_args, **call_kwargs):
                lib.calls.append((call_args, call_kwargs, threading.get_ident()))
                if lib.call_error:
                    raise lib.call_error
                (text,) = call_args
                if text in lib.rows:
                    return [lib.rows[text]]
                return [[[float(i), float(len(text))] for i in range(len(text))]]

            return run

        mod = types.ModuleType("transformers")
        mod.pipeline = pipeline
        return mod


@pytest.fixture
def lib(monkeypatch):
    fake = FakeTransformers()
    monkeypatch.setitem(sys.modules, "transformers", fake.module())
    return fake


def test_construction_and_registration(monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)
    e = HuggingFaceEmbedder()
    assert (e._model_name, e._device, e._pipeline) == (
        "sentence-transformers/all-MiniLM-L6-v2", "cpu", None)
    assert isinstance(e._executor, concurrent.futures.ThreadPoolExecutor)
    assert e._executor._max_workers == 1
    assert (HuggingFaceEmbedder("m", "cuda")._model_name, HuggingFaceEmbedder("", "x")._model_name) \
        == ("m", "")
    # The options of a configuration document: `model` names the model, the key has no use.
    made = AdapterRegistry.embedder().create("huggingface", model="", api_key="")
    assert type(made) is HuggingFaceEmbedder and made._model_name == (
        "sentence-transformers/all-MiniLM-L6-v2")
    assert HuggingFaceEmbedder(model="tiny", api_key="k")._model_name == "tiny"
    with pytest.raises(TypeError):
        HuggingFaceEmbedder(batch_size=4)
    assert "Pattern: Adapter." in HuggingFaceEmbedder.__doc__


@pytest.mark.parametrize(
    "rows,vector",
    [
        ([[1, 2], [3, 6]], [2.0, 4.0]),
        ([[0.5, -1.5, 2]], [0.5, -1.5, 2.0]),
        ([], []),
        ([[1, 2, 3], [3, 4]], [2.0, 3.0]),
        ([[0.1, 0.2, 0.3]] * 3, [(0.1 + 0.1 + 0.1) / 3, (0.2 + 0.2 + 0.2) / 3, (0.3 + 0.3 + 0.3) / 3]),
    ],
    ids=["two-rows", "one-row", "no-rows", "ragged", "double-sum"],
)
def test_mean_pooling(lib, run, rows, vector):
    lib.rows["t"] = rows
    assert run(HuggingFaceEmbedder().embed_query("t")) == Ok(vector)


def test_one_call_per_text_on_the_worker(lib, run):
    e = HuggingFaceEmbedder("my-model", "cpu")
    result = run(e.embed_documents(["ab", "cdef", ""]))
    assert result == Ok([[0.5, 2.0], [1.5, 4.0], []])
    assert [c[0] for c in lib.calls] == [("ab",), ("cdef",), ("",)]
    assert all(c[1] == {} for c in lib.calls)
    assert lib.builds[0][:2] == (("feature-extraction",), {"model": "my-model", "device": "cpu"})
    assert list(lib.builds[0][1]) == ["model", "device"]
    workers = {b[2] for b in lib.builds} | {c[2] for c in lib.calls}
    assert len(workers) == 1 and threading.get_ident() not in workers
    run(e.embed_documents([]))  # loads if needed, calls nothing
    assert len(lib.builds) == 1 and len(lib.calls) == 3


def test_empty_batch_still_loads(lib, run):
    e = HuggingFaceEmbedder()
    assert run(e.embed_documents([])) == Ok([])
    assert len(lib.builds) == 1 and lib.calls == [] and e._pipeline is not None


def test_missing_library_is_err_and_retried(monkeypatch, run):
    monkeypatch.setitem(sys.modules, "transformers", None)
    e = HuggingFaceEmbedder()
    for _ in range(2):
        result = run(e.embed_query("q"))
        assert type(result) is Err and type(result.error) is EmbeddingError
        assert str(result.error) == INSTALL
    fake = FakeTransformers()
    monkeypatch.setitem(sys.modules, "transformers", fake.module())
    assert type(run(e.embed_query("q"))) is Ok


def test_build_failure_leaves_nothing_loaded(lib, run):
    lib.build_error = OSError("no model named 'nope'")
    e = HuggingFaceEmbedder("nope")
    result = run(e.embed_documents(["a"]))
    assert type(result.error) is EmbeddingError and str(result.error) == "no model named 'nope'"
    assert e._pipeline is None


@pytest.mark.parametrize(
    "setup",
    [lambda lib: setattr(lib, "call_error", RuntimeError("CUDA out of memory")),
     lambda lib: lib.rows.update({"b": [[1.0, "x"]]}),
     lambda lib: lib.rows.update({"b": 7})],
    ids=["call-fails", "not-a-number", "not-rows"],
)
def test_failure_on_any_text_fails_the_batch_and_keeps_the_pipeline(lib, run, setup):
    setup(lib)
    e = HuggingFaceEmbedder()
    result = run(e.embed_documents(["a", "b"]))
    assert type(result) is Err and type(result.error) is EmbeddingError
    assert e._pipeline is not None


def test_cancelled_caller_gets_cancellation(lib, run):
    import time

    lib.rows["slow"] = [[1.0]]
    original = lib.module().pipeline

    def slow_pipeline(*args, **kwargs):
        inner = original(*args, **kwargs)

        def call(text):
            time.sleep(0.2)
            return inner(text)

        return call

    sys.modules["transformers"].pipeline = slow_pipeline
    e = HuggingFaceEmbedder()

    async def go():
        task = asyncio.ensure_future(e.embed_documents(["slow"]))
        await asyncio.sleep(0.05)
        task.cancel()
        await task

    with pytest.raises(asyncio.CancelledError):
        run(go())


# --- a real pipeline over a tiny model built here ---------------------------------------------


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return tiny_encoder(tmp_path_factory.mktemp("hf") / "encoder")


@pytest.mark.slow
def test_real_pipeline_mean_pools_the_token_rows(tiny, run):
    np = pytest.importorskip("numpy")
    from transformers import pipeline

    texts = ["the cat sat on the mat", "paris", "what is the capital of france"]
    e = HuggingFaceEmbedder(tiny)
    result = run(e.embed_documents(texts))
    assert type(result) is Ok and all(len(v) == 16 for v in result.value)
    direct = pipeline("feature-extraction", model=tiny, device="cpu")
    for text, vector in zip(texts, result.value):
        rows = np.array(direct(text)[0], dtype=np.float64)
        assert np.allclose(vector, rows.mean(axis=0), atol=1e-9)
    assert run(e.embed_query(texts[1])) == Ok(result.value[1])
    assert type(e._pipeline).__name__ == "FeatureExtractionPipeline"
