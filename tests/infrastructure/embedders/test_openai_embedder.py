"""OpenAIEmbedder against the real openai client and our OpenAI-compatible server."""

import sys

import pytest

openai = pytest.importorskip("openai")

from servers.openai_server import OpenAIServer, text_vector  # noqa: E402

from korvex.infrastructure.embedders import OpenAIEmbedder  # noqa: E402
from korvex.shared.errors import EmbeddingError  # noqa: E402
from korvex.shared.registry import AdapterRegistry  # noqa: E402
from korvex.shared.result import Err, Ok  # noqa: E402

pytestmark = pytest.mark.client


@pytest.fixture(scope="module")
def server():
    srv = OpenAIServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server, monkeypatch):
    server.reset()
    # The embedder hands the client only its key; the client finds the endpoint here.
    monkeypatch.setenv("OPENAI_BASE_URL", server.url)
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    return server


def test_defaults_and_key(srv, run):
    # One client serves one event loop, so each test runs its calls in one loop.
    e = OpenAIEmbedder()
    assert e._model == "text-embedding-3-small" == OpenAIEmbedder.DEFAULT_MODEL
    assert e._client.api_key == "env-key"  # no key given: the client's own default
    assert isinstance(e._client, openai.AsyncOpenAI)
    f = OpenAIEmbedder(model="", api_key="", batch_size=16, anything=object())
    assert (f._model, f._client.api_key) == ("text-embedding-3-small", "env-key")
    g = OpenAIEmbedder(model="text-embedding-3-large", api_key="sk-given")
    assert g._client.api_key == "sk-given"
    run(g.embed_query("hi"))
    assert srv.requests[-1].headers["authorization"] == "Bearer sk-given"
    assert srv.requests[-1].body["model"] == "text-embedding-3-large"
    assert "sk-given" not in repr(g)


def test_subclass_default_model(srv):
    class Mine(OpenAIEmbedder):
        DEFAULT_MODEL = "mine"

    assert Mine()._model == "mine"


def test_documents_one_request_in_reply_order(srv, run):
    e = OpenAIEmbedder(api_key="k")
    texts = ["a", "bb", "ccc"]

    async def go():
        first = await e.embed_documents(texts)
        srv.embeddings([[3.0], [1.0], [2.0], [9.0]])  # more items than texts: kept as listed
        return first, await e.embed_documents(["x"])

    first, second = run(go())
    assert first == Ok([text_vector(t) for t in texts])
    assert second == Ok([[3.0], [1.0], [2.0], [9.0]])
    assert len(srv.requests) == 2 and srv.requests[0].path == "/v1/embeddings"
    assert srv.bodies[0]["input"] == texts and srv.bodies[0]["model"] == "text-embedding-3-small"


def test_query_sends_a_list_of_one(srv, run):
    e = OpenAIEmbedder(api_key="k")
    assert run(e.embed_query("hello")) == Ok(text_vector("hello"))
    assert srv.bodies[-1]["input"] == ["hello"]


def test_empty_batch_and_empty_data(srv, run):
    # An empty batch is still one request; this client refuses a reply without items, which
    # comes back as the Err of its text.
    e = OpenAIEmbedder(api_key="k")

    async def go():
        srv.embeddings([])
        batch = await e.embed_documents([])
        srv.embeddings([])
        return batch, await e.embed_query("q")

    batch, query = run(go())
    assert srv.bodies[0]["input"] == [] and len(srv.requests) == 2
    for result in (batch, query):
        assert type(result) is Err and type(result.error) is EmbeddingError
        assert str(result.error) == "No embedding data received"


@pytest.mark.parametrize("op", ["embed_query", "embed_documents"])
def test_service_error_is_err_with_the_clients_text(srv, run, op):
    e = OpenAIEmbedder(api_key="k")
    srv.embeddings_error(400, "Invalid input")
    arg = "q" if op == "embed_query" else ["q"]

    async def go():
        return await getattr(e, op)(arg), await getattr(e, op)(arg)

    failed, again = run(go())
    assert type(failed) is Err and type(failed.error) is EmbeddingError
    assert str(failed.error).startswith("Error code: 400") and "Invalid input" in str(failed.error)
    assert type(again) is Ok  # still usable


def test_unreachable_server(monkeypatch, run):
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")
    e = OpenAIEmbedder(api_key="k")
    e._client.max_retries = 0
    result = run(e.embed_query("q"))
    assert type(result) is Err and str(result.error) == "Connection error."


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError) as info:
        OpenAIEmbedder(api_key="k")
    assert str(info.value) == "Install 'openai' to use OpenAIEmbedder."
    assert isinstance(info.value.__cause__, ImportError)
    with pytest.raises(ImportError):
        AdapterRegistry.embedder().create("openai", model="", api_key="")


def test_the_key_never_reaches_an_error_text(srv, run):
    e = OpenAIEmbedder(api_key="sk-secret-key-123")
    srv.embeddings_error(401, "Incorrect API key provided: sk-secret-key-123.")
    result = run(e.embed_query("q"))
    assert type(result) is Err and "sk-secret-key-123" not in str(result.error)
    assert "Incorrect API key provided" in str(result.error)
