"""OpenAICompatibleProvider, the hosted vendors and the local servers: what each hands to the
openai client, and requests through the real client to a local OpenAI-compatible server."""

import asyncio
import sys
import types

import pytest

from servers.openai_server import EMPTY_CHOICES, OpenAIServer

from korvex.infrastructure.llm_providers import (
    DeepSeekProvider, FireworksProvider, GroqProvider, LMStudioProvider, MistralProvider,
    OllamaProvider, OpenAICompatibleProvider, OpenAIProvider, OpenRouterProvider,
    PerplexityProvider, TogetherProvider, VLLMProvider, XAIProvider)
from korvex.shared.errors import GenerationError, RegistryError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]

VENDORS = [
    # class, registry name, DEFAULT_MODEL, path of BASE_URL, documentation
    (DeepSeekProvider, "deepseek", "deepseek-chat", "/v1",
     "Adapter for DeepSeek's OpenAI-compatible endpoint. Pattern: Adapter."),
    (FireworksProvider, "fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct",
     "/inference/v1", "Adapter for Fireworks AI's OpenAI-compatible endpoint. Pattern: Adapter."),
    (GroqProvider, "groq", "llama-3.3-70b-versatile", "/openai/v1",
     "Adapter for Groq's OpenAI-compatible endpoint. Pattern: Adapter."),
    (MistralProvider, "mistral", "mistral-large-latest", "/v1",
     "Adapter for Mistral AI's OpenAI-compatible endpoint. Pattern: Adapter."),
    (OpenRouterProvider, "openrouter", "openai/gpt-4o", "/api/v1",
     "Adapter for OpenRouter's OpenAI-compatible endpoint. Pattern: Adapter."),
    (PerplexityProvider, "perplexity", "sonar", "",
     "Adapter for Perplexity's OpenAI-compatible endpoint. Pattern: Adapter."),
    (TogetherProvider, "together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "/v1",
     "Adapter for Together AI's OpenAI-compatible endpoint. Pattern: Adapter."),
    (XAIProvider, "xai", "grok-2", "/v1",
     "Adapter for xAI's Grok via OpenAI-compatible endpoint. Pattern: Adapter."),
]
VENDOR_IDS = [v[1] for v in VENDORS]

LOCAL = [
    # class, registry name, DEFAULT_MODEL, port, fixed key
    (OllamaProvider, "ollama", "llama3.1", 11434, "pemvix"),
    (VLLMProvider, "vllm", "meta-llama/Llama-3.1-8B-Instruct", 8000, "zuko"),
    (LMStudioProvider, "lmstudio", "local-model", 1234, "qarbenty"),
]
LOCAL_IDS = [v[1] for v in LOCAL]


class RecordingClient:
    calls = []

    def __init__(self, **kwargs):
        RecordingClient.calls.append(list(kwargs.items()))


@pytest.fixture
def recorded(monkeypatch):
    """An openai stand-in that records the client's constructor options."""
    RecordingClient.calls = []
    fake = types.ModuleType("openai")
    fake.AsyncOpenAI = RecordingClient
    monkeypatch.setitem(sys.modules, "openai", fake)
    return RecordingClient.calls


# --- classes, constants and names ----------------------------------------------------------


@pytest.mark.parametrize("cls, name, model, path, doc", VENDORS, ids=VENDOR_IDS)
def test_vendor_class(recorded, cls, name, model, path, doc):
    assert cls.__mro__[1] is OpenAICompatibleProvider
    assert cls.__module__ == f"korvex.infrastructure.llm_providers.{name}"
    assert cls.__doc__ == doc
    assert cls.DEFAULT_MODEL == model
    scheme, _, rest = cls.BASE_URL.partition("://")
    assert scheme == "https" and not rest.endswith("/")
    host, _, tail = rest.partition("/")
    assert ":" not in host and ("/" + tail if tail else "") == path
    assert AdapterRegistry.llm().create(name, api_key="k").__class__ is cls
    module = sys.modules[cls.__module__]
    assert module.OpenAICompatibleProvider is OpenAICompatibleProvider
    assert module.AdapterRegistry is AdapterRegistry


def test_base_class():
    assert OpenAICompatibleProvider.__mro__[1] is OpenAIProvider
    assert OpenAICompatibleProvider.DEFAULT_MODEL == "" and OpenAICompatibleProvider.BASE_URL == ""
    assert OpenAICompatibleProvider.__doc__ == (
        "Base for any vendor exposing the OpenAI chat-completions wire format.\n"
        "SRP: hosts BASE_URL + DEFAULT_MODEL class constants. Does NOT duplicate OpenAI logic.\n"
        "Pattern: Adapter (thin extension of OpenAIProvider).\n"
        "To add a new compatible vendor: subclass, set DEFAULT_MODEL and BASE_URL. Done.")
    with pytest.raises(RegistryError):
        AdapterRegistry.llm().create("openai_compatible")


@pytest.mark.client
@pytest.mark.parametrize("cls, name, model, port, key", LOCAL, ids=LOCAL_IDS)
def test_local_server_class(openai, cls, name, model, port, key):
    assert cls.__mro__[1] is OpenAICompatibleProvider
    assert cls.__module__ == f"korvex.infrastructure.llm_providers.{name}"
    assert cls.DEFAULT_MODEL == model
    assert cls.BASE_URL == f"http://127.0.0.1:{port}/v1"
    assert "Adapter" in cls.__doc__ and "OpenAI-compatible endpoint" in cls.__doc__
    p = cls()
    assert p._model == model and p._kwargs == {}
    assert p._client.api_key == key
    assert str(p._client.base_url) == f"http://127.0.0.1:{port}/v1/"


# --- what reaches the client ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, model, options, extras",
    [
        ((), {}, "deepseek-chat",
         [("api_key", ""), ("base_url", DeepSeekProvider.BASE_URL), ("organization", None)], {}),
        (("", "", ""), {}, "deepseek-chat",
         [("api_key", ""), ("base_url", DeepSeekProvider.BASE_URL), ("organization", None)], {}),
        (("m", "k", "http://h:1/x/"), {"organization": "org", "temperature": 0.2}, "m",
         [("api_key", "k"), ("base_url", "http://h:1/x/"), ("organization", "org")],
         {"temperature": 0.2}),
    ],
    ids=["defaults", "explicit-empties", "all-given"],
)
def test_vendor_constructor(recorded, args, kwargs, model, options, extras):
    p = DeepSeekProvider(*args, **kwargs)
    assert p._model == model
    assert recorded == [options]
    assert p._kwargs == extras


@pytest.mark.parametrize(
    "kwargs, options",
    [
        ({}, [("api_key", None), ("base_url", None), ("organization", None)]),
        ({"model": "m", "base_url": "http://h/v1"},
         [("api_key", ""), ("base_url", "http://h/v1"), ("organization", None)]),
    ],
    ids=["no-endpoint", "custom-endpoint"],
)
def test_base_constructor(recorded, kwargs, options):
    p = OpenAICompatibleProvider(**kwargs)
    assert p._model == kwargs.get("model", "")
    assert recorded == [options]


def test_fourth_positional_argument_is_refused(recorded):
    with pytest.raises(TypeError):
        GroqProvider("m", "k", "http://h/v1", "org")
    with pytest.raises(TypeError):
        OllamaProvider("m", "http://h/v1", "k")
    assert recorded == []


def test_subclass_constants_are_read_from_its_own_class(recorded):
    class OnlyURL(OpenAICompatibleProvider):
        BASE_URL = "http://only/v1"

    class Tuned(OllamaProvider):
        DEFAULT_MODEL = "tuned"

    only = OnlyURL()
    assert only._model == "" and recorded[-1][1] == ("base_url", "http://only/v1")
    tuned = Tuned()
    assert tuned._model == "tuned"
    assert recorded[-1] == [("api_key", "pemvix"), ("base_url", OllamaProvider.BASE_URL),
                            ("organization", None)]
    assert isinstance(tuned, OllamaProvider)


@pytest.mark.parametrize("cls, name, model, port, key", LOCAL, ids=LOCAL_IDS)
def test_local_server_ignores_api_key(recorded, cls, name, model, port, key):
    p = AdapterRegistry.llm().create(name, model="", api_key="from-config")
    assert type(p) is cls and p._model == model
    assert recorded[-1][0] == ("api_key", key)
    assert p._kwargs == {}


def test_local_server_positional_arguments(recorded):
    p = LMStudioProvider("my-model", "http://127.0.0.1:9999/v1/", organization="o", seed=3)
    assert p._model == "my-model" and p._kwargs == {"seed": 3}
    assert recorded == [[("api_key", "qarbenty"), ("base_url", "http://127.0.0.1:9999/v1/"),
                         ("organization", "o")]]
    LMStudioProvider("", "")
    assert recorded[-1][1] == ("base_url", LMStudioProvider.BASE_URL)


def test_missing_library_names_openai_provider(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    for cls in (GroqProvider, OllamaProvider, OpenAICompatibleProvider):
        with pytest.raises(ImportError) as info:
            cls()
        assert str(info.value) == "Install 'openai' to use OpenAIProvider."


# --- through the real client ---------------------------------------------------------------

client_marked = pytest.mark.client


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


async def collect(stream):
    return [piece async for piece in stream]


@client_marked
@pytest.mark.parametrize("cls", [v[0] for v in VENDORS], ids=VENDOR_IDS)
def test_vendor_requests(srv, run, cls):
    srv.reply("whole")
    srv.stream("a", None, "b")
    p = cls(api_key="vendor-key", base_url=srv.url, temperature=0.1)

    async def go():
        return await p.ainvoke(MESSAGES), await collect(p.astream(MESSAGES, temperature=0.9))

    assert run(go()) == (Ok("whole"), ["a", "b"])
    first, second = srv.requests
    assert first.path == second.path == "/v1/chat/completions"
    assert first.headers["authorization"] == "Bearer vendor-key"
    assert first.body == {"model": cls.DEFAULT_MODEL, "messages": MESSAGES, "temperature": 0.1}
    assert second.body == {"model": cls.DEFAULT_MODEL, "messages": MESSAGES, "stream": True,
                           "temperature": 0.9}


@client_marked
@pytest.mark.parametrize("cls, name, model, port, key", LOCAL, ids=LOCAL_IDS)
def test_local_server_requests_carry_the_fixed_key(srv, run, cls, name, model, port, key):
    srv.stream(EMPTY_CHOICES, "x")
    p = cls(base_url=srv.url, api_key="ignored")
    assert run(collect(p.astream(MESSAGES))) == ["x"]
    (req,) = srv.requests
    assert req.headers["authorization"] == f"Bearer {key}"
    assert req.body["model"] == model


@client_marked
def test_environment_key_never_reaches_a_vendor(srv, openai, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env-secret")
    with pytest.raises(openai.OpenAIError) as info:
        GroqProvider(base_url=srv.url)
    assert "sk-env-secret" not in str(info.value)
    with pytest.raises(openai.OpenAIError):
        OpenAICompatibleProvider("m", base_url=srv.url)
    # Without an endpoint of its own the provider talks to OpenAI, where the key belongs.
    assert OpenAICompatibleProvider()._client.api_key == "sk-env-secret"
    assert srv.requests == []


@client_marked
@pytest.mark.parametrize("status", [400, 401])
def test_vendor_error_status_is_err(srv, run, status):
    srv.error(status, f"refused {status}")
    result = run(MistralProvider(api_key="secret-key", base_url=srv.url).ainvoke(MESSAGES))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error).startswith(f"Error code: {status}")
    assert f"refused {status}" in str(result.error)
    assert "secret-key" not in str(result.error)


@client_marked
def test_unreachable_local_server_is_err(openai, run):
    p = OllamaProvider(base_url="http://127.0.0.1:9/v1")
    p._client.max_retries = 0
    result = run(p.ainvoke(MESSAGES))
    assert type(result) is Err and str(result.error) == "Connection error."
    with pytest.raises(GenerationError, match="Connection error."):
        run(collect(p.astream(MESSAGES)))


@client_marked
def test_vendor_stream_left_early_closes_the_response(srv):
    srv.stream_slowly([f"p{i}" for i in range(300)], interval=0.01)

    async def go():
        stream = VLLMProvider(base_url=srv.url).astream(MESSAGES)
        first = await stream.__anext__()
        await stream.aclose()
        return first, await asyncio.get_running_loop().run_in_executor(None, srv.wait_stream_end)

    first, end = asyncio.run(go())
    assert first == "p0" and not end.completed and end.written < 150


def test_no_key_in_repr(recorded):
    for p in (GroqProvider(api_key="sk-secret-1"), OpenAICompatibleProvider(api_key="sk-secret-1")):
        assert "sk-secret-1" not in repr(p)


@client_marked
@pytest.mark.parametrize("cls", [GroqProvider, OpenAICompatibleProvider])
def test_key_is_taken_out_of_error_texts(srv, run, cls):
    srv.error(401, "Incorrect API key provided: vendor-key-123456")
    result = run(cls("m", "vendor-key-123456", srv.url).ainvoke(MESSAGES))
    assert type(result) is Err
    assert "vendor-key-123456" not in str(result.error) and "***" in str(result.error)
