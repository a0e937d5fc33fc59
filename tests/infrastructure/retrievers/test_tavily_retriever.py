"""TavilyRetriever and its client manager against the real tavily-python client and our
Tavily server."""

import re
import subprocess
import sys

import pytest

tavily = pytest.importorskip("tavily")

from servers.tavily_server import TavilyServer, default_results  # noqa: E402

from korvex.domain.entities.query import MetadataFilter  # noqa: E402
from korvex.infrastructure.retrievers.tavily_retriever import (  # noqa: E402
    TavilyRetriever,
    _TavilyClientManager,
)
from korvex.shared.errors import RetrievalError  # noqa: E402
from korvex.shared.registry import AdapterRegistry  # noqa: E402
from korvex.shared.result import Err, Ok  # noqa: E402

pytestmark = pytest.mark.client

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture(scope="module")
def server():
    srv = TavilyServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def built(server, monkeypatch):
    """The keys of every AsyncTavilyClient the manager builds (each the real client, pointed at
    our server); the manager's table starts empty and is put back afterwards."""
    server.reset()
    seen = []

    class Pointed(tavily.AsyncTavilyClient):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(api_key=kwargs["api_key"] or "tvly-env-default",
                             api_base_url=server.url)

    monkeypatch.setattr(tavily, "AsyncTavilyClient", Pointed)
    saved = dict(_TavilyClientManager._clients)
    _TavilyClientManager._clients.clear()
    monkeypatch.delenv("TAVILY_API_KEY", raising=False)
    yield seen
    _TavilyClientManager._clients.clear()
    _TavilyClientManager._clients.update(saved)


@pytest.fixture
def srv(server, built):
    return server


def test_manager_shares_one_client_per_key(built, monkeypatch):
    assert _TavilyClientManager() is _TavilyClientManager()
    assert _TavilyClientManager.__doc__ == (
        "One Tavily client per api_key, shared across all retriever instances.")
    a, b, c = TavilyRetriever(api_key="tvly-a"), TavilyRetriever(api_key="tvly-a"), \
        TavilyRetriever(api_key="tvly-b")
    assert a._client is b._client and a._client is not c._client
    assert built == [{"api_key": "tvly-a"}, {"api_key": "tvly-b"}]
    # The environment fills an empty key, read at construction only.
    monkeypatch.setenv("TAVILY_API_KEY", "tvly-a")
    d = TavilyRetriever()
    assert d._client is a._client
    monkeypatch.setenv("TAVILY_API_KEY", "tvly-c")
    assert d._client is a._client and TavilyRetriever()._client is not a._client
    assert TavilyRetriever(api_key="tvly-b")._client is c._client  # a given key wins
    monkeypatch.setenv("TAVILY_API_KEY", "")
    e, f = TavilyRetriever(), TavilyRetriever(api_key="")
    assert e._client is f._client and built[-1] == {"api_key": None}
    assert set(_TavilyClientManager._clients) == {"tvly-a", "tvly-b", "tvly-c", ""}


def test_construction_options(built):
    r = TavilyRetriever(api_key="tvly-k", whatever=1, other="x")
    assert (r._search_depth, r._include_domains) == ("basic", None)
    domains = ["example.com"]
    s = TavilyRetriever(api_key="tvly-k", search_depth="advanced", include_domains=domains)
    assert s._include_domains is domains and s._search_depth == "advanced"
    made = AdapterRegistry.retriever().create("tavily", api_key="tvly-k")
    assert type(made) is TavilyRetriever


def test_search_request_and_chunks(srv, run):
    r = TavilyRetriever(api_key="tvly-k")

    async def go():
        return (await r.aretrieve("what is rag"),
                await r.aretrieve("what is rag", top_k=3, metadata_filter=MetadataFilter(
                    must={"a": 1})))

    first, second = run(go())
    body = srv.bodies[0]
    assert (body["query"], body["max_results"], body["search_depth"]) == ("what is rag", 20, "basic")
    assert srv.requests[0].headers["authorization"] == "Bearer tvly-k"
    assert srv.bodies[1]["max_results"] == 3
    assert {k: v for k, v in srv.bodies[1].items() if k != "max_results"} == {
        k: v for k, v in body.items() if k != "max_results"}
    assert type(first) is Ok and len(first.value) == 2
    expected = default_results("what is rag")
    for chunk, result in zip(first.value, expected):
        assert UUID4.match(chunk.id)
        assert (chunk.content, chunk.document_id, chunk.score) == (
            result["content"], result["url"], result["score"])
        assert chunk.metadata == {"title": result["title"], "url": result["url"], "source": "web"}
        assert list(chunk.metadata) == ["title", "url", "source"]
    ids = {c.id for c in first.value} | {c.id for c in second.value}
    assert len(ids) == 4  # fresh ids for identical replies


@pytest.mark.parametrize(
    "results,expected",
    [
        ([{}], [("", "", 0.0, {"title": "", "url": "", "source": "web"})]),
        ([{"score": "0.75", "url": "u"}], [("", "u", 0.75, {"title": "", "url": "u",
                                                              "source": "web"})]),
        ([{"score": 1}], [("", "", 1.0, {"title": "", "url": "", "source": "web"})]),
        ([], []),
    ],
    ids=["empty-result", "text-score", "int-score", "no-results"],
)
def test_result_defaults(srv, run, results, expected):
    srv.results(results)
    result = run(TavilyRetriever(api_key="tvly-k").aretrieve("q"))
    assert [(c.content, c.document_id, c.score, c.metadata) for c in result.value] == expected
    assert all(type(c.score) is float for c in result.value)


def test_reply_without_results(srv, run):
    srv.reply({"query": "q"})
    assert run(TavilyRetriever(api_key="tvly-k").aretrieve("q")) == Ok([])


@pytest.mark.parametrize(
    "results,message",
    [
        ([{"score": "high"}], "Tavily search failed: could not convert string to float: 'high'"),
        ([{"score": None}], None),
        (["not a mapping"], None),
        ([{"content": "ok"}, {"score": [1]}], None),
    ],
    ids=["text-no-number", "null-score", "not-a-mapping", "second-bad"],
)
def test_unreadable_results_fail_the_whole_call(srv, run, results, message):
    srv.results(results)
    result = run(TavilyRetriever(api_key="tvly-k").aretrieve("q"))
    assert type(result) is Err and type(result.error) is RetrievalError
    assert str(result.error).startswith("Tavily search failed: ")
    if message:
        assert str(result.error) == message


def test_service_error(srv, run):
    srv.error(432, "usage limit exceeded")

    async def go():
        r = TavilyRetriever(api_key="tvly-k")
        return await r.aretrieve("q"), await r.aretrieve("q")

    failed, again = run(go())
    assert type(failed) is Err and str(failed.error).startswith("Tavily search failed: ")
    assert type(again) is Ok


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "tavily", None)
    with pytest.raises(ImportError) as info:
        TavilyRetriever(api_key="tvly-never-seen")
    assert str(info.value) == "Install 'tavily-python' to use TavilyRetriever."
    assert info.value.__cause__ is not None
    assert "tvly-never-seen" not in _TavilyClientManager._clients


def test_module_is_lazy_and_registers_on_import():
    code = ("import sys; sys.modules['tavily'] = None\n"
            "import korvex\n"
            "from korvex.shared.registry import AdapterRegistry as A\n"
            "print(A.retriever().names())\n"
            "import korvex.infrastructure.retrievers.tavily_retriever\n"
            "print(A.retriever().names())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["['hybrid']", "['hybrid', 'tavily']"]


def test_the_key_never_reaches_an_error_text(srv, run):
    srv.error(401, "Unauthorized: invalid key tvly-secret-999")
    result = run(TavilyRetriever(api_key="tvly-secret-999").aretrieve("q"))
    assert type(result) is Err and str(result.error).startswith("Tavily search failed: ")
    assert "tvly-secret-999" not in str(result.error)
