"""OllamaEmbedder through the real httpx client against our Ollama server."""

import asyncio
import json
import sys

import pytest

httpx = pytest.importorskip("httpx")

from servers.ollama_server import OllamaServer, prompt_vector  # noqa: E402

from korvex.infrastructure.embedders import OllamaEmbedder  # noqa: E402
from korvex.shared.errors import EmbeddingError  # noqa: E402
from korvex.shared.registry import AdapterRegistry  # noqa: E402
from korvex.shared.result import Err, Ok  # noqa: E402

pytestmark = pytest.mark.client


@pytest.fixture(scope="module")
def server():
    srv = OllamaServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server):
    server.reset()
    return server


@pytest.fixture
def clients(monkeypatch):
    """Every httpx.AsyncClient the embedder opens, with whether it was closed."""
    opened = []

    class Tracked(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            assert args == () and kwargs == {}
            super().__init__()
            opened.append(self)

    monkeypatch.setattr(httpx, "AsyncClient", Tracked)
    return opened


def test_construction():
    e = OllamaEmbedder()
    assert (e._model, e._base_url) == ("nomic-embed-text", "http://localhost:11434")
    assert OllamaEmbedder.DEFAULT_MODEL == "nomic-embed-text"
    assert OllamaEmbedder.__doc__.splitlines() == [
        "Local embedder via Ollama's /api/embeddings HTTP endpoint.",
        "SRP: wraps Ollama embed into BaseEmbedder. Does NOT manage the Ollama process.",
        "Pattern: Adapter."]
    f = AdapterRegistry.embedder().create("ollama", model="", api_key="secret", other=1)
    assert type(f) is OllamaEmbedder and f._model == "nomic-embed-text"


@pytest.mark.parametrize("suffix", ["", "/", "///"])
def test_trailing_slashes_and_body(srv, run, suffix, clients):
    e = OllamaEmbedder(base_url=srv.url + suffix, api_key="never-sent")
    assert e._base_url == srv.url
    assert run(e.embed_query("abc")) == Ok(prompt_vector("abc"))
    (req,) = srv.requests
    assert req.path == "/api/embeddings"
    assert json.loads(req.raw) == {"model": "nomic-embed-text", "prompt": "abc"}
    assert list(json.loads(req.raw)) == ["model", "prompt"]
    assert len(clients) == 1 and clients[0].is_closed


def test_path_in_base_url_stays(srv, run):
    e = OllamaEmbedder(base_url=srv.url + "/proxy/")
    result = run(e.embed_query("x"))
    assert srv.requests[0].path == "/proxy/api/embeddings"
    assert type(result) is Err and "404" in str(result.error)


def test_documents_in_order_one_client(srv, run, clients):
    e = OllamaEmbedder(model="mxbai", base_url=srv.url)
    assert run(e.embed_documents(["a", "bb", "ccc"])) == Ok(
        [prompt_vector(t) for t in ["a", "bb", "ccc"]])
    assert srv.prompts == ["a", "bb", "ccc"]
    assert {r.body["model"] for r in srv.requests} == {"mxbai"}
    assert len(clients) == 1 and clients[0].is_closed
    assert run(e.embed_documents([])) == Ok([])
    assert len(srv.requests) == 3 and len(clients) == 2 and clients[1].is_closed


def test_error_status_stops_the_batch(srv, run, clients):
    srv.vector([1.0])
    srv.error(500, "model 'nomic-embed-text' not found")
    result = run(OllamaEmbedder(base_url=srv.url).embed_documents(["a", "b", "c"]))
    assert type(result) is Err and type(result.error) is EmbeddingError
    assert "500" in str(result.error)
    assert srv.prompts == ["a", "b"] and clients[0].is_closed


@pytest.mark.parametrize(
    "reply,message",
    [(b"not json", "Expecting value: line 1 column 1 (char 0)"), (b'{"other": 1}', "'embedding'")],
    ids=["not-json", "no-embedding"],
)
def test_unreadable_reply(srv, run, reply, message):
    srv.raw(reply)
    result = run(OllamaEmbedder(base_url=srv.url).embed_query("q"))
    assert type(result) is Err and str(result.error) == message


def test_query_returns_the_very_err(srv, run):
    err = Err(EmbeddingError("x"))

    class Sub(OllamaEmbedder):
        async def embed_documents(self, texts):
            return err

    assert run(Sub(base_url=srv.url).embed_query("q")) is err


def test_empty_base_url_is_an_err(run):
    e = OllamaEmbedder(base_url="")
    assert e._base_url == ""
    result = run(e.embed_query("q"))
    assert type(result) is Err and "protocol" in str(result.error)


def test_unreachable_server(run):
    result = run(OllamaEmbedder(base_url="http://127.0.0.1:9").embed_query("q"))
    assert type(result) is Err and type(result.error) is EmbeddingError


def test_cancellation_closes_the_client(srv, run, clients, monkeypatch):
    async def hang(self, *args, **kwargs):
        await asyncio.sleep(10)

    monkeypatch.setattr(httpx.AsyncClient, "post", hang)

    async def go():
        task = asyncio.ensure_future(OllamaEmbedder(base_url=srv.url).embed_documents(["a"]))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(go())
    assert clients and clients[0].is_closed


def test_missing_library_raises_on_every_call(monkeypatch, run):
    e = OllamaEmbedder()
    monkeypatch.setitem(sys.modules, "httpx", None)
    for op, arg in [("embed_documents", ["a"]), ("embed_query", "a"), ("embed_query", "a")]:
        with pytest.raises(ImportError) as info:
            run(getattr(e, op)(arg))
        assert str(info.value) == "Install 'httpx' to use OllamaEmbedder."
