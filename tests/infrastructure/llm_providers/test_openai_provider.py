"""OpenAIProvider against the real openai client and a local OpenAI-compatible server."""

import asyncio
import sys
import types

import pytest

openai = pytest.importorskip("openai")

from servers.openai_server import EMPTY_CHOICES, OpenAIServer, StreamFailure  # noqa: E402

from korvex.infrastructure.llm_providers.openai_provider import OpenAIProvider  # noqa: E402
from korvex.shared.errors import GenerationError  # noqa: E402
from korvex.shared.result import Err, Ok  # noqa: E402

MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]


@pytest.fixture(scope="module")
def server():
    srv = OpenAIServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server):
    server.reset()
    return server


@pytest.fixture
def make(srv):
    def make(*args, **kwargs):
        kwargs.setdefault("api_key", "test-key")
        kwargs.setdefault("base_url", srv.url)
        return OpenAIProvider(*args, **kwargs)

    return make


async def collect(stream):
    return [piece async for piece in stream]


def create_error(srv, call):
    """The text of the error that the openai client itself raises for the same request."""

    async def go():
        client = openai.AsyncOpenAI(api_key="test-key", base_url=srv.url)
        try:
            await call(client.chat.completions.create)
        except Exception as exc:  # noqa: BLE001
            return str(exc)
        raise AssertionError("the request did not fail")

    return asyncio.run(go())


def duplicate_text(name):
    """The interpreter's text for a request option given twice at the create() call site."""
    create = openai.AsyncOpenAI(api_key="k").chat.completions.create
    try:
        create(model="m", messages=[], stream=True, **{name: 1})
    except TypeError as exc:
        return str(exc)
    raise AssertionError("no TypeError")


# --- construction -------------------------------------------------------------------------


class RecordingClient:
    calls = []

    def __init__(self, **kwargs):
        RecordingClient.calls.append(list(kwargs.items()))


@pytest.fixture
def recording_openai(monkeypatch):
    RecordingClient.calls = []
    fake = types.ModuleType("openai")
    fake.AsyncOpenAI = RecordingClient
    monkeypatch.setitem(sys.modules, "openai", fake)
    return RecordingClient


@pytest.mark.parametrize(
    "args, kwargs, model, client_options",
    [
        ((), {}, "gpt-4o", [("api_key", None), ("base_url", None), ("organization", None)]),
        (("",), {"api_key": ""}, "gpt-4o",
         [("api_key", None), ("base_url", None), ("organization", None)]),
        (("m1", "k", "", "org"), {}, "m1",
         [("api_key", "k"), ("base_url", ""), ("organization", "org")]),
        ((), {"model": "m2", "base_url": "http://h/v1", "temperature": 0.5}, "m2",
         [("api_key", None), ("base_url", "http://h/v1"), ("organization", None)]),
    ],
    ids=["defaults", "empty-model-and-key", "positional", "keywords-and-extra"],
)
def test_constructor_builds_one_client(recording_openai, args, kwargs, model, client_options):
    p = OpenAIProvider(*args, **kwargs)
    assert p._model == model
    assert recording_openai.calls == [client_options]
    assert isinstance(p._client, RecordingClient)
    assert p._kwargs == {k: v for k, v in kwargs.items()
                         if k not in ("model", "api_key", "base_url", "organization")}


def test_real_client_defaults(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "env-key")
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    monkeypatch.delenv("OPENAI_ORG_ID", raising=False)
    p = OpenAIProvider()
    assert p.DEFAULT_MODEL == OpenAIProvider.DEFAULT_MODEL == "gpt-4o"
    assert isinstance(p._client, openai.AsyncOpenAI)
    assert p._client.api_key == "env-key"
    assert str(p._client.base_url) == "https://api.openai.com/v1/"
    assert p._client.organization is None
    assert p._kwargs == {}


def test_subclass_default_model(recording_openai):
    class Vendor(OpenAIProvider):
        DEFAULT_MODEL = "vendor-model"

    assert Vendor()._model == "vendor-model"
    assert Vendor("")._model == "vendor-model"
    assert Vendor("own")._model == "own"
    assert isinstance(Vendor(), OpenAIProvider)


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)
    with pytest.raises(ImportError) as info:
        OpenAIProvider(api_key="k")
    assert str(info.value) == "Install 'openai' to use OpenAIProvider."
    assert isinstance(info.value.__cause__, ImportError)


def test_client_constructor_error_passes(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(openai.OpenAIError):
        OpenAIProvider()


def test_class_surface():
    from korvex.domain.interfaces.llm import BaseLLMProvider

    assert OpenAIProvider.__mro__[1] is BaseLLMProvider
    assert OpenAIProvider.__module__ == "korvex.infrastructure.llm_providers.openai_provider"
    assert "Adapter" in OpenAIProvider.__doc__
    assert OpenAIProvider.__abstractmethods__ == frozenset()


# --- ainvoke ------------------------------------------------------------------------------


def test_ainvoke_sends_fixed_options_then_extras(srv, make, run):
    srv.reply("Hello there")
    p = make("m", max_tokens=7)
    messages = [{"role": "user", "content": "Hi", "name": "bob"}]
    result = run(p.ainvoke(messages, temperature=0.25))
    assert result == Ok("Hello there")
    (req,) = srv.requests
    assert req.path == "/v1/chat/completions"
    assert req.headers["authorization"] == "Bearer test-key"
    assert req.body == {"model": "m", "messages": messages, "max_tokens": 7, "temperature": 0.25}
    assert messages == [{"role": "user", "content": "Hi", "name": "bob"}]


def test_call_option_overrides_constructor_option_for_that_call_only(srv, make, run):
    p = make("m", temperature=0.1, top_p=0.5)

    async def go():
        return [await p.ainvoke(MESSAGES, temperature=0.9, seed=3), await p.ainvoke(MESSAGES)]

    assert run(go()) == [Ok("ok"), Ok("ok")]
    first, second = srv.bodies
    assert first == {"model": "m", "messages": MESSAGES, "temperature": 0.9, "top_p": 0.5,
                     "seed": 3}
    assert second == {"model": "m", "messages": MESSAGES, "temperature": 0.1, "top_p": 0.5}
    assert p._kwargs == {"temperature": 0.1, "top_p": 0.5}


def test_empty_message_list_is_sent_unchanged(srv, make, run):
    assert run(make().ainvoke([])) == Ok("ok")
    assert srv.bodies == [{"model": "gpt-4o", "messages": []}]


@pytest.mark.parametrize(
    "content, choices, expected",
    [
        ("text", True, Ok("text")),
        (None, True, Ok("")),
        ("", True, Ok("")),
        ("  padded\n", True, Ok("  padded\n")),
    ],
    ids=["text", "absent", "empty", "untrimmed"],
)
def test_ainvoke_reply_content(srv, make, run, content, choices, expected):
    srv.reply(content, choices=choices)
    assert run(make().ainvoke(MESSAGES)) == expected


def test_ainvoke_empty_choices_is_err(srv, make, run):
    srv.reply("x", choices=False)
    result = run(make().ainvoke(MESSAGES))
    assert type(result) is Err
    assert type(result.error) is GenerationError
    assert str(result.error) == "list index out of range"


@pytest.mark.parametrize("status", [400, 401, 404, 422])
def test_ainvoke_error_status_is_err_with_client_text(srv, make, run, status):
    srv.error(status, f"refused with {status}")
    expected = create_error(srv, lambda create: create(model="gpt-4o", messages=MESSAGES))
    srv.reset()
    srv.error(status, f"refused with {status}")
    result = run(make().ainvoke(MESSAGES))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == expected
    assert str(status) in expected


def test_ainvoke_unreachable_server_is_err(run):
    p = OpenAIProvider(api_key="k", base_url="http://127.0.0.1:9/v1")
    p._client.max_retries = 0
    result = run(p.ainvoke(MESSAGES))
    assert type(result) is Err
    assert str(result.error) == "Connection error."


@pytest.mark.parametrize(
    "ctor, call, name",
    [({}, {"model": "x"}, "model"), ({"messages": []}, {}, "messages")],
    ids=["call-model", "constructor-messages"],
)
def test_fixed_option_given_twice_fails_without_request(srv, make, run, ctor, call, name):
    p = make(**ctor)
    result = run(p.ainvoke(MESSAGES, **call))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == duplicate_text(name)
    with pytest.raises(GenerationError) as info:
        run(collect(p.astream(MESSAGES, **call)))
    assert str(info.value) == duplicate_text(name)
    assert isinstance(info.value.__cause__, TypeError)
    assert srv.requests == []


@pytest.mark.parametrize("ctor, call", [({}, {"stream": False}), ({"stream": False}, {})],
                         ids=["call", "constructor"])
def test_stream_given_twice_fails_in_astream(srv, make, run, ctor, call):
    with pytest.raises(GenerationError) as info:
        run(collect(make(**ctor).astream(MESSAGES, **call)))
    assert str(info.value) == duplicate_text("stream")
    assert srv.requests == []


def test_ainvoke_cancellation_passes_through(srv, make):
    srv.reply("late", delay=1.0)
    p = make()

    async def go():
        task = asyncio.ensure_future(p.ainvoke(MESSAGES))
        await asyncio.sleep(0.2)
        task.cancel()
        return await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(go())


def test_concurrent_calls_share_the_client(srv, make, run):
    p = make()

    async def go():
        return await asyncio.gather(*(p.ainvoke([{"role": "user", "content": str(i)}])
                                      for i in range(8)))

    assert run(go()) == [Ok("ok")] * 8
    assert sorted(b["messages"][0]["content"] for b in srv.bodies) == [str(i) for i in range(8)]


# --- astream ------------------------------------------------------------------------------


def test_astream_yields_non_empty_pieces(srv, make, run):
    srv.stream("Hel", None, "", "lo")
    p = make("m", temperature=0.3)
    assert run(collect(p.astream(MESSAGES, seed=1))) == ["Hel", "lo"]
    assert srv.bodies == [{"model": "m", "messages": MESSAGES, "stream": True,
                           "temperature": 0.3, "seed": 1}]


def test_astream_sends_nothing_until_first_piece(srv, make, run):
    p = make()
    stream = p.astream(MESSAGES)
    assert not asyncio.iscoroutine(stream)
    assert srv.requests == []
    srv.stream("a")

    async def first():
        return await stream.__anext__()

    assert run(first()) == "a"
    assert len(srv.requests) == 1


def test_astream_failure_mid_stream_keeps_pieces(srv, make, run):
    srv.stream("one", "two", StreamFailure("the model crashed"), "never")
    got = []

    async def go():
        async for piece in make().astream(MESSAGES):
            got.append(piece)

    with pytest.raises(GenerationError) as info:
        run(go())
    assert got == ["one", "two"]
    assert str(info.value) == "the model crashed"
    assert isinstance(info.value.__cause__, openai.APIError)


@pytest.mark.parametrize(
    "pieces", [(EMPTY_CHOICES, "a", "b"), ("a", EMPTY_CHOICES, "b", EMPTY_CHOICES)],
    ids=["first-chunk", "between-and-last"])
def test_astream_skips_chunks_without_choices(srv, make, run, pieces):
    srv.stream(*pieces)
    assert run(collect(make().astream(MESSAGES))) == ["a", "b"]


def test_astream_error_status_before_first_piece(srv, make, run):
    srv.error(400, "no streaming for you")
    expected = create_error(srv, lambda create: create(model="gpt-4o", messages=MESSAGES,
                                                       stream=True))
    srv.reset()
    srv.error(400, "no streaming for you")
    with pytest.raises(GenerationError) as info:
        run(collect(make().astream(MESSAGES)))
    assert str(info.value) == expected
    assert isinstance(info.value.__cause__, openai.BadRequestError)


def test_astream_empty_stream_ends_normally(srv, make, run):
    srv.stream()
    assert run(collect(make().astream(MESSAGES))) == []


def test_astream_consumer_may_stop_early(srv, make, run):
    srv.stream("a", "b", "c")

    async def go():
        stream = make().astream(MESSAGES)
        first = await stream.__anext__()
        await stream.aclose()
        return first

    assert run(go()) == "a"


@pytest.mark.parametrize("how", ["aclose", "break-and-drop"])
def test_astream_left_early_closes_the_response(srv, make, how):
    """The server stops generating once the consumer leaves: the HTTP response is closed."""
    srv.stream_slowly([f"p{i}" for i in range(300)], interval=0.01)

    async def go():
        stream = make().astream(MESSAGES)
        if how == "aclose":
            first = await stream.__anext__()
            await stream.aclose()
        else:
            async for first in stream:
                break
            del stream
        end = await asyncio.get_running_loop().run_in_executor(None, srv.wait_stream_end)
        return first, end

    first, end = asyncio.run(go())
    assert first == "p0"
    assert not end.completed
    assert end.written < 150


def test_key_never_appears_in_a_failure(srv, make, run):
    key = "sk-test-0123456789abcdef"
    srv.error(401, f"Incorrect API key provided: {key}. Find your key at the dashboard.")
    result = run(make(api_key=key).ainvoke(MESSAGES))
    assert type(result.error) is GenerationError
    assert key not in str(result.error) and "***" in str(result.error)
    srv.reset()
    srv.error(401, f"Incorrect API key provided: {key}.")
    with pytest.raises(GenerationError) as raised:
        run(collect(make(api_key=key).astream(MESSAGES)))
    assert key not in str(raised.value) and key not in repr(make(api_key=key))


def test_provider_cycles_are_collected(make):
    import gc
    import weakref

    class Marker:
        pass

    marker = Marker()
    ref = weakref.ref(marker)
    marker.provider = make(extra=marker)  # provider -> _kwargs -> marker -> provider
    del marker
    gc.collect()
    assert ref() is None
