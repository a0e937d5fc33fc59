"""CohereEmbedder against the real cohere client and our Cohere server."""

import sys

import pytest

cohere = pytest.importorskip("cohere")

from servers.cohere_server import CohereServer, text_vector  # noqa: E402

from korvex.infrastructure.embedders import CohereEmbedder  # noqa: E402
from korvex.shared.errors import EmbeddingError  # noqa: E402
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
    """The keyword options of every AsyncClientV2 the embedder builds; each client is the real
    one, pointed at our server."""
    server.reset()
    seen = []

    class Pointed(cohere.AsyncClientV2):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(base_url=server.url, **{"api_key": "env-key", **{
                k: v for k, v in kwargs.items() if v is not None}})

    monkeypatch.setattr(cohere, "AsyncClientV2", Pointed)
    return seen


@pytest.fixture
def srv(server, built):
    return server


@pytest.mark.parametrize(
    "kwargs,model,key",
    [({}, "embed-english-v3.0", None), ({"model": "", "api_key": ""}, "embed-english-v3.0", None),
     ({"model": "embed-v4.0", "api_key": "co-k", "batch_size": 96}, "embed-v4.0", "co-k")],
    ids=["defaults", "empty", "given"],
)
def test_construction(built, kwargs, model, key):
    e = CohereEmbedder(**kwargs)
    assert e._model == model and built == [{"api_key": key}]
    assert isinstance(e._client, cohere.AsyncClientV2)
    assert CohereEmbedder.__doc__ == "Embedder using Cohere's embed API. Pattern: Adapter."
    assert type(AdapterRegistry.embedder().create("cohere")) is CohereEmbedder


def test_documents_and_query(srv, run):
    e = CohereEmbedder(api_key="co-k")
    texts = ["one", "three", "x"]

    async def go():
        return await e.embed_documents(texts), await e.embed_query("hello")

    docs, query = run(go())
    assert docs == Ok([text_vector(t) for t in texts])
    assert query == Ok(text_vector("hello"))
    first, second = srv.bodies("/v2/embed")
    assert (first["texts"], first["model"], first["input_type"]) == (
        texts, "embed-english-v3.0", "search_document")
    assert (second["texts"], second["input_type"]) == (["hello"], "search_document")
    assert srv.requests[0].headers["authorization"] == "Bearer co-k"


def test_empty_batch_is_still_one_request(srv, run):
    e = CohereEmbedder(api_key="k")
    assert run(e.embed_documents([])) == Ok([])
    assert srv.bodies("/v2/embed") and srv.bodies("/v2/embed")[0]["texts"] == []


@pytest.mark.parametrize(
    "reply",
    [
        {"id": "e", "response_type": "embeddings_by_type", "embeddings": {}, "meta": {}},
        {"id": "e", "response_type": "embeddings_by_type", "embeddings": {"float": []}},
    ],
    ids=["no-float-member", "no-vector"],
)
def test_query_reply_without_a_vector_is_err(srv, run, reply):
    srv.reply("/v2/embed", reply)
    result = run(CohereEmbedder(api_key="k").embed_query("q"))
    assert type(result) is Err and type(result.error) is EmbeddingError


def test_older_clients_float_member(monkeypatch, run):
    # Clients that name the member `float` rather than `float_` are read as well.
    import types

    class Older:
        def __init__(self, api_key=None):
            pass

        async def embed(self, texts, model, input_type):
            return types.SimpleNamespace(embeddings=types.SimpleNamespace(float=[[1.5]] * len(texts)))

    monkeypatch.setattr(cohere, "AsyncClientV2", Older)
    assert run(CohereEmbedder().embed_documents(["a", "b"])) == Ok([[1.5], [1.5]])


@pytest.mark.parametrize("op", ["embed_query", "embed_documents"])
def test_service_error_is_err(srv, run, op):
    srv.error("/v2/embed", 400, "invalid model")
    arg = "q" if op == "embed_query" else ["q"]
    result = run(getattr(CohereEmbedder(api_key="k"), op)(arg))
    assert type(result) is Err and type(result.error) is EmbeddingError
    assert "invalid model" in str(result.error) and "400" in str(result.error)


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(ImportError) as info:
        CohereEmbedder()
    assert str(info.value) == "Install 'cohere' to use CohereEmbedder."
    assert info.value.__cause__ is not None
