"""AzureOpenAIProvider: the AsyncAzureOpenAI client it builds, and requests through the real
client to a local server speaking the Azure deployments route."""

import sys
import types

import pytest

from servers.openai_server import EMPTY_CHOICES, OpenAIServer

from korvex.infrastructure.llm_providers import AzureOpenAIProvider, OpenAIProvider
from korvex.shared.errors import GenerationError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

MESSAGES = [{"role": "user", "content": "Hi"}]


class RecordingAzure:
    calls = []

    def __init__(self, **kwargs):
        RecordingAzure.calls.append(list(kwargs.items()))


@pytest.fixture
def recorded(monkeypatch):
    RecordingAzure.calls = []
    fake = types.ModuleType("openai")
    fake.AsyncAzureOpenAI = RecordingAzure
    monkeypatch.setitem(sys.modules, "openai", fake)
    return RecordingAzure.calls


@pytest.mark.parametrize(
    "args, kwargs, model, options",
    [
        ((), {}, "gpt-4o",
         [("api_key", None), ("azure_endpoint", None), ("api_version", "2024-08-01-preview"),
          ("azure_deployment", "gpt-4o")]),
        ((), {"azure_deployment": "dep"}, "dep",
         [("api_key", None), ("azure_endpoint", None), ("api_version", "2024-08-01-preview"),
          ("azure_deployment", "dep")]),
        (("m", "k", "https://r.openai.azure.com", "", "dep"), {}, "m",
         [("api_key", "k"), ("azure_endpoint", "https://r.openai.azure.com"),
          ("api_version", ""), ("azure_deployment", "dep")]),
        ((), {"model": "m", "temperature": 0.5}, "m",
         [("api_key", None), ("azure_endpoint", None), ("api_version", "2024-08-01-preview"),
          ("azure_deployment", "m")]),
    ],
    ids=["defaults", "deployment-only", "positional-all", "model-only"],
)
def test_constructor(recorded, args, kwargs, model, options):
    p = AzureOpenAIProvider(*args, **kwargs)
    assert p._model == model
    assert recorded == [options]
    assert p._kwargs == {k: v for k, v in kwargs.items() if k not in ("model", "azure_deployment")}


def test_class_and_registry(recorded):
    assert AzureOpenAIProvider.__mro__[1] is OpenAIProvider
    assert AzureOpenAIProvider.DEFAULT_MODEL == "gpt-4o"
    assert "Adapter" in AzureOpenAIProvider.__doc__
    assert "OpenAICompatibleProvider" in AzureOpenAIProvider.__doc__
    p = AdapterRegistry.llm().create("azure", azure_endpoint="https://e", api_key="k")
    assert type(p) is AzureOpenAIProvider


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError) as info:
        AzureOpenAIProvider()
    assert str(info.value) == "Install 'openai' to use AzureOpenAIProvider."
    assert isinstance(info.value.__cause__, ImportError)


# --- through the real client ---------------------------------------------------------------


@pytest.fixture(scope="module")
def openai():
    return pytest.importorskip("openai")


@pytest.fixture(scope="module")
def server(openai):
    srv = OpenAIServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server):
    server.reset()
    return server


def endpoint(srv):
    return srv.url[: -len("/v1")]


async def collect(stream):
    return [piece async for piece in stream]


@pytest.mark.client
def test_requests_go_to_the_deployment(srv, run):
    srv.reply("whole")
    srv.stream(EMPTY_CHOICES, "a", "b")  # Azure's first chunk carries no choices
    p = AzureOpenAIProvider(api_key="azure-key", azure_endpoint=endpoint(srv),
                            azure_deployment="dep", api_version="2024-10-21", seed=1)

    async def go():
        return await p.ainvoke(MESSAGES), await collect(p.astream(MESSAGES))

    assert run(go()) == (Ok("whole"), ["a", "b"])
    first, second = srv.requests
    assert first.path == second.path == (
        "/openai/deployments/dep/chat/completions?api-version=2024-10-21")
    assert first.headers["api-key"] == "azure-key"
    assert "authorization" not in first.headers
    assert first.body == {"model": "dep", "messages": MESSAGES, "seed": 1}
    assert second.body == {"model": "dep", "messages": MESSAGES, "stream": True, "seed": 1}


@pytest.mark.client
def test_empty_endpoint_takes_the_environment(srv, monkeypatch, run):
    monkeypatch.setenv("AZURE_OPENAI_ENDPOINT", endpoint(srv))
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    p = AzureOpenAIProvider("m", "k", "")
    assert run(p.ainvoke(MESSAGES)) == Ok("ok")
    assert srv.requests[0].path.startswith("/openai/deployments/m/chat/completions")


@pytest.mark.client
def test_error_status_is_err(srv, run):
    srv.error(404, "The API deployment for this resource does not exist.")
    p = AzureOpenAIProvider(api_key="azure-key", azure_endpoint=endpoint(srv))
    result = run(p.ainvoke(MESSAGES))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error).startswith("Error code: 404")
    assert "does not exist" in str(result.error) and "azure-key" not in str(result.error)
    assert "azure-key" not in repr(p)
