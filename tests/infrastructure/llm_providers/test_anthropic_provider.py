"""AnthropicProvider: the client it builds, and requests through the real anthropic client to a
local server speaking the Messages interface (JSON and server-sent events)."""

import asyncio
import sys
import types

import pytest

from servers.anthropic_server import AnthropicServer

from korvex.infrastructure.llm_providers import AnthropicProvider
from korvex.shared.errors import GenerationError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

SYSTEM = {"role": "system", "content": "Be brief."}
USER = {"role": "user", "content": "Hi"}


class RecordingClient:
    calls = []

    def __init__(self, **kwargs):
        RecordingClient.calls.append(list(kwargs.items()))


@pytest.fixture
def recorded(monkeypatch):
    RecordingClient.calls = []
    fake = types.ModuleType("anthropic")
    fake.AsyncAnthropic = RecordingClient
    monkeypatch.setitem(sys.modules, "anthropic", fake)
    return RecordingClient.calls


@pytest.mark.parametrize(
    "args, kwargs, model, max_tokens, options",
    [
        ((), {}, "claude-sonnet-4-6", 4096, [("api_key", None)]),
        (("", ""), {}, "claude-sonnet-4-6", 4096, [("api_key", None)]),
        (("m", "k", 10), {"temperature": 0.3}, "m", 10, [("api_key", "k")]),
    ],
    ids=["defaults", "empty-model-and-key", "given"],
)
def test_constructor(recorded, args, kwargs, model, max_tokens, options):
    p = AnthropicProvider(*args, **kwargs)
    assert (p._model, p._max_tokens, p._kwargs) == (model, max_tokens, kwargs)
    assert recorded == [options]


def test_class_surface(recorded):
    from korvex.domain.interfaces.llm import BaseLLMProvider

    assert AnthropicProvider.__mro__[1] is BaseLLMProvider
    assert AnthropicProvider.__module__ == (
        "korvex.infrastructure.llm_providers.anthropic_provider")
    assert AnthropicProvider.DEFAULT_MODEL == "claude-sonnet-4-6"
    assert AnthropicProvider.__doc__.endswith("Pattern: Adapter.")
    assert type(AdapterRegistry.llm().create("anthropic", model="", api_key="k")) is (
        AnthropicProvider)

    class Own(AnthropicProvider):
        DEFAULT_MODEL = "own"

    assert Own()._model == "own"


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError) as info:
        AnthropicProvider(api_key="k")
    assert str(info.value) == "Install 'anthropic' to use AnthropicProvider."
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize(
    "messages, system, rest",
    [
        ([USER], "", [USER]),
        ([SYSTEM, USER, {"role": "system", "content": "Later."}, {"role": "assistant",
                                                                   "content": "A"}],
         "Later.", [USER, {"role": "assistant", "content": "A"}]),
        ([{"role": "system"}, USER], "", [USER]),
        ([{"content": "no role"}, {"role": "user", "content": "x", "name": "bob"}], "",
         [{"content": "no role"}, {"role": "user", "content": "x", "name": "bob"}]),
        ([], "", []),
    ],
    ids=["no-system", "last-system-wins", "system-without-content", "kept-as-given", "empty"],
)
def test_split_messages(recorded, messages, system, rest):
    before = [dict(m) for m in messages]
    got_system, got_rest = AnthropicProvider()._split_messages(messages)
    assert (got_system, got_rest) == (system, rest)
    assert messages == before
    if rest:
        assert got_rest[-1] is messages[-1]


# --- through the real client ---------------------------------------------------------------


@pytest.fixture(scope="module")
def anthropic():
    return pytest.importorskip("anthropic")


@pytest.fixture(scope="module")
def server(anthropic):
    srv = AnthropicServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server, monkeypatch):
    server.reset()
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.url)
    return server


@pytest.fixture
def make(srv):
    def make(*args, **kwargs):
        kwargs.setdefault("api_key", "ant-key")
        return AnthropicProvider(*args, **kwargs)

    return make


async def collect(stream):
    return [piece async for piece in stream]


def client_error(anthropic, srv, status, message, **options):
    """The text of the error that the anthropic client itself raises for that reply."""

    async def go():
        srv.error(status, message)
        client = anthropic.AsyncAnthropic(api_key="ant-key")
        try:
            await client.messages.create(model="m", max_tokens=1, messages=[], **options)
        except Exception as exc:  # noqa: BLE001
            return str(exc)
        raise AssertionError("the request did not fail")

    text = asyncio.run(go())
    srv.reset()
    return text


def text(t):
    return {"type": "text", "text": t}



@pytest.mark.client
def test_ainvoke_sends_the_request(srv, make, run):
    srv.reply(text("Hello"))
    messages = [SYSTEM, USER]
    p = make("claude-x", max_tokens=64, stop_sequences=["x"], metadata={"user_id": "u"})
    assert run(p.ainvoke(messages, stop_sequences=["y"])) == Ok("Hello")
    (req,) = srv.requests
    assert req.path == "/v1/messages"
    assert "ant-key" in req.headers.get("x-api-key", "") + req.headers.get("authorization", "")
    assert "anthropic-version" in req.headers
    assert req.body == {"model": "claude-x", "max_tokens": 64, "system": "Be brief.",
                        "messages": [USER], "stop_sequences": ["y"],
                        "metadata": {"user_id": "u"}}


@pytest.mark.client
@pytest.mark.parametrize(
    "messages",
    [[USER], [SYSTEM, {"role": "system", "content": ""}, USER]],
    ids=["no-system", "last-system-empty"],
)
@pytest.mark.client
def test_empty_system_is_left_out(srv, make, run, messages):
    assert run(make().ainvoke(messages)) == Ok("ok")
    assert srv.bodies == [{"model": "claude-sonnet-4-6", "max_tokens": 4096, "messages": [USER]}]


@pytest.mark.client
@pytest.mark.parametrize(
    "blocks, expected",
    [
        ([text("first"), text("second")], Ok("first")),
        ([text("")], Ok("")),
    ],
    ids=["first-block-only", "empty-text"],
)
@pytest.mark.client
def test_ainvoke_reads_the_first_block(srv, make, run, blocks, expected):
    srv.reply(*blocks)
    assert run(make().ainvoke([USER])) == expected


@pytest.mark.client
@pytest.mark.parametrize(
    "blocks, message",
    [
        ([], "list index out of range"),
        ([{"type": "tool_use", "id": "t1", "name": "f", "input": {}}, text("later")],
         "'ToolUseBlock' object has no attribute 'text'"),
    ],
    ids=["no-blocks", "tool-use-first"],
)
@pytest.mark.client
def test_ainvoke_unreadable_reply_is_err(srv, make, run, blocks, message):
    srv.reply(*blocks)
    result = run(make().ainvoke([USER]))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == message


@pytest.mark.client
@pytest.mark.parametrize("status", [400, 401, 404])
def test_error_status(anthropic, srv, make, run, status):
    expected = client_error(anthropic, srv, status, f"refused {status}")
    assert f"refused {status}" in expected
    srv.error(status, f"refused {status}")
    result = run(make().ainvoke([USER]))
    assert type(result) is Err and str(result.error) == expected
    assert "ant-key" not in str(result.error)
    srv.error(status, f"refused {status}")
    with pytest.raises(GenerationError) as info:
        run(collect(make().astream([USER])))
    assert str(info.value) == expected
    assert isinstance(info.value.__cause__, anthropic.APIStatusError)


@pytest.mark.client
@pytest.mark.parametrize(
    "ctor, call, name",
    [({}, {"max_tokens": 1}, "max_tokens"), ({}, {"model": "m"}, "model"),
     ({"system": "s"}, {}, "system"), ({"messages": []}, {}, "messages")],
    ids=["call-max_tokens", "call-model", "constructor-system", "constructor-messages"],
)
@pytest.mark.client
def test_fixed_option_given_again_fails_without_request(srv, make, run, ctor, call, name):
    p = make(**ctor)
    result = run(p.ainvoke([USER], **call))
    assert type(result) is Err
    assert str(result.error).endswith(f"create() got multiple values for keyword argument "
                                      f"'{name}'")
    with pytest.raises(GenerationError) as info:
        run(collect(p.astream([USER], **call)))
    assert str(info.value).endswith(f"stream() got multiple values for keyword argument '{name}'")
    assert isinstance(info.value.__cause__, TypeError)
    assert srv.requests == []


@pytest.mark.client
def test_astream_yields_every_piece(srv, make, run):
    srv.stream("Hel", "", "lo")
    p = make(stop_sequences=["z"])
    assert run(collect(p.astream([SYSTEM, USER]))) == ["Hel", "", "lo"]
    assert srv.bodies == [{"model": "claude-sonnet-4-6", "max_tokens": 4096,
                           "system": "Be brief.", "messages": [USER], "stop_sequences": ["z"],
                           "stream": True}]
    assert srv.stream_ends[0].completed


@pytest.mark.client
def test_astream_sends_nothing_until_read(srv, make, run):
    stream = make().astream([USER])
    assert srv.requests == []

    async def first():
        return await stream.__anext__()

    srv.stream("a", "b")
    assert run(first()) == "a"
    assert len(srv.requests) == 1


@pytest.mark.client
def test_astream_failure_after_pieces(anthropic, srv, make, run):
    srv.stream("one", "two", "three", "never", fail_after=3, message="Overloaded")
    got = []

    async def go():
        async for piece in make().astream([USER]):
            got.append(piece)

    with pytest.raises(GenerationError) as info:
        run(go())
    assert got == ["one", "two", "three"]
    assert "Overloaded" in str(info.value)
    assert isinstance(info.value.__cause__, anthropic.APIError)


@pytest.mark.client
@pytest.mark.parametrize("how", ["aclose", "break-and-drop"])
def test_astream_left_early_closes_the_service_stream(srv, make, how):
    srv.stream(*[f"p{i}" for i in range(300)], interval=0.01)

    async def go():
        stream = make().astream([USER])
        if how == "aclose":
            first = await stream.__anext__()
            await stream.aclose()
        else:
            async for first in stream:
                break
            del stream
        return first, await asyncio.get_running_loop().run_in_executor(None, srv.wait_stream_end)

    first, end = asyncio.run(go())
    assert first == "p0"
    assert not end.completed and end.written < 150


@pytest.mark.client
def test_no_key_in_repr(srv, make):
    assert "ant-key" not in repr(make())


@pytest.mark.client
def test_key_is_taken_out_of_error_texts(srv, make, run):
    srv.error(401, "invalid x-api-key: ant-key-123456")
    result = run(make(api_key="ant-key-123456").ainvoke([USER]))
    assert type(result) is Err
    assert "ant-key-123456" not in str(result.error) and "***" in str(result.error)
    srv.error(401, "invalid x-api-key: ant-key-123456")
    with pytest.raises(GenerationError) as info:
        run(collect(make(api_key="ant-key-123456").astream([USER])))
    assert "ant-key-123456" not in str(info.value) and "***" in str(info.value)


@pytest.mark.client
def test_cancellation_passes_through(srv, make):
    srv.reply(text("late"), delay=1.0)
    p = make()

    async def go():
        task = asyncio.ensure_future(p.ainvoke([USER]))
        await asyncio.sleep(0.2)
        task.cancel()
        return await task

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(go())
