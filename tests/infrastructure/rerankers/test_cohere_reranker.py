"""CohereReranker against the real cohere client and our Cohere server."""

import sys

import pytest

cohere = pytest.importorskip("cohere")

from servers.cohere_server import CohereServer  # noqa: E402

from korvex.domain.entities.chunk import Chunk  # noqa: E402
from korvex.infrastructure.rerankers import CohereReranker  # noqa: E402
from korvex.shared.errors import RerankError  # noqa: E402
from korvex.shared.registry import AdapterRegistry  # noqa: E402
from korvex.shared.result import Err, Ok  # noqa: E402

pytestmark = pytest.mark.client


@pytest.fixture(scope="module")
def server():
    srv = CohereServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def built(server, monkeypatch):
    server.reset()
    seen = []

    class Pointed(cohere.AsyncClientV2):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(base_url=server.url, api_key=kwargs["api_key"] or "env-key")

    monkeypatch.setattr(cohere, "AsyncClientV2", Pointed)
    return seen


@pytest.fixture
def srv(server, built):
    return server


def chunks():
    return [Chunk(id=f"c{i}", content=f"text {i}", document_id=f"d{i}", score=0.01 * i,
                  metadata={"i": i}) for i in range(3)]


@pytest.mark.parametrize(
    "kwargs,model,key",
    [({}, "rerank-english-v3.0", None), ({"model": "", "api_key": ""}, "rerank-english-v3.0", None),
     ({"model": "rerank-v3.5", "api_key": "co-k", "top_n": 3}, "rerank-v3.5", "co-k")],
    ids=["defaults", "empty", "given"],
)
def test_construction(built, kwargs, model, key):
    r = CohereReranker(**kwargs)
    assert r._model == model and built == [{"api_key": key}]
    assert CohereReranker.DEFAULT_MODEL == "rerank-english-v3.0"
    assert "Pattern: Adapter." in CohereReranker.__doc__
    assert type(AdapterRegistry.reranker().create("cohere", model="", api_key="")) is CohereReranker


def test_hits_in_service_order_with_threshold(srv, run):
    given = chunks()
    srv.hits((2, 0.9), (0, 0.4), (1, 0.1))
    result = run(CohereReranker(api_key="co-k").arerank(
        query="q", chunks=given, top_n=3, score_threshold=0.4))
    assert [(c.id, c.score) for c in result.value] == [("c2", 0.9), ("c0", 0.4)]
    out = result.value[0]
    assert (out.content, out.document_id, out.metadata) == ("text 2", "d2", {"i": 2})
    assert out.metadata is given[2].metadata and [c.score for c in given] == [0.0, 0.01, 0.02]
    (body,) = srv.bodies("/v2/rerank")
    assert body == {"query": "q", "documents": ["text 0", "text 1", "text 2"],
                    "model": "rerank-english-v3.0", "top_n": 3}
    assert srv.requests[0].headers["authorization"] == "Bearer co-k"


def test_defaults_and_empty_lists(srv, run):
    r = CohereReranker(model="m")

    async def go():
        srv.hits((1, 0.0), (0, -0.1))
        kept = await r.arerank("q", chunks(), 5)  # threshold 0.0 keeps a 0.0 score
        srv.hits((0, 0.1))
        below = await r.arerank("q", chunks(), 5, score_threshold=0.5)
        srv.hits()
        empty = await r.arerank("q", [], 5)
        return kept, below, empty

    kept, below, empty = run(go())
    assert [c.id for c in kept.value] == ["c1"]
    assert below == Ok([]) and empty == Ok([])
    assert srv.bodies("/v2/rerank")[2]["documents"] == []
    assert srv.bodies("/v2/rerank")[0]["model"] == "m"


@pytest.mark.parametrize("index", [3, -1], ids=["past-the-end", "negative"])
def test_hit_outside_the_list_is_err(srv, run, index):
    srv.hits((0, 0.9), (index, 0.8))
    result = run(CohereReranker().arerank("q", chunks(), 3))
    assert type(result) is Err and type(result.error) is RerankError
    assert str(result.error) == f"Rerank hit index {index} is outside the 3 chunks sent."


@pytest.mark.parametrize(
    "reply",
    [{"id": "r"}, {"id": "r", "results": [{"index": 0}]}],
    ids=["no-results", "hit-without-score"],
)
def test_unreadable_reply_is_err(srv, run, reply):
    srv.reply("/v2/rerank", reply)
    result = run(CohereReranker().arerank("q", chunks(), 3))
    assert type(result) is Err and type(result.error) is RerankError


def test_service_error_is_err_without_prefix(srv, run):
    srv.error("/v2/rerank", 400, "invalid request: top_n must be positive")
    result = run(CohereReranker().arerank("q", chunks(), -1))
    assert type(result) is Err and "invalid request: top_n must be positive" in str(result.error)
    assert srv.bodies("/v2/rerank")[0]["top_n"] == -1


def test_bad_chunks_are_err(srv, run):
    result = run(CohereReranker().arerank("q", [object()], 1))
    assert type(result) is Err and type(result.error) is RerankError
    assert srv.bodies("/v2/rerank") == []


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(ImportError) as info:
        CohereReranker()
    assert str(info.value) == "Install 'cohere' to use CohereReranker."
    assert info.value.__cause__ is not None


def test_the_key_never_reaches_an_error_text(srv, run):
    srv.error("/v2/rerank", 401, "invalid api token co-secret-777")
    result = run(CohereReranker(api_key="co-secret-777").arerank("q", chunks(), 3))
    assert type(result) is Err and "co-secret-777" not in str(result.error)
