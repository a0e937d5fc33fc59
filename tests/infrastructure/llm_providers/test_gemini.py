"""GeminiProvider: the translation of chat messages, and calls through the real
google-generativeai client to a local GenerativeService server."""

import asyncio
import sys
import warnings

import pytest

from korvex.infrastructure.llm_providers import GeminiProvider
from korvex.shared.errors import GenerationError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

SYSTEM = {"role": "system", "content": "Be brief."}
USER = {"role": "user", "content": "Hi"}
ASSISTANT = {"role": "assistant", "content": "Hello!"}


def test_missing_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "google.generativeai", None)
    with pytest.raises(ImportError) as info:
        GeminiProvider()
    assert str(info.value) == "Install 'google-generativeai' to use GeminiProvider."
    assert isinstance(info.value.__cause__, ImportError)


@pytest.fixture(scope="module")
def genai():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return pytest.importorskip("google.generativeai")


pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")


@pytest.mark.client
@pytest.mark.parametrize(
    "messages, system, history",
    [
        ([SYSTEM, USER], "Be brief.", [{"role": "user", "parts": ["Hi"]}]),
        ([SYSTEM, USER, {"role": "system", "content": "Twice."}], "Be brief.\nTwice.",
         [{"role": "user", "parts": ["Hi"]}]),
        ([USER, ASSISTANT, {"role": "tool", "content": "T"}, {"content": "no role"}, {"role":
                                                                                    "user"}],
         "", [{"role": "user", "parts": ["Hi"]}, {"role": "model", "parts": ["Hello!"]},
              {"role": "user", "parts": ["no role"]}, {"role": "user", "parts": [""]}]),
        ([], "", []),
    ],
    ids=["system-and-user", "systems-joined", "roles", "empty"],
)
def test_to_gemini_messages(genai, messages, system, history):
    assert GeminiProvider()._to_gemini_messages(messages) == (system, history)


@pytest.mark.client
def test_constructor_and_class(genai, monkeypatch):
    configured = []
    monkeypatch.setattr(genai, "configure", lambda **kw: configured.append(kw))
    p = GeminiProvider()
    assert (p._model_name, p._genai, p._kwargs) == ("gemini-1.5-pro", genai, {})
    assert configured == []
    p = GeminiProvider("gemini-2.0-flash", "g-key", generation_config={"temperature": 0})
    assert p._model_name == "gemini-2.0-flash"
    assert p._kwargs == {"generation_config": {"temperature": 0}}
    assert configured == [{"api_key": "g-key"}]
    assert GeminiProvider.__doc__ == (
        "LLM adapter for Google Gemini via google-generativeai.\n"
        "SRP: wraps genai.GenerativeModel into BaseLLMProvider. Pattern: Adapter.")
    assert type(AdapterRegistry.llm().create("gemini", model="", api_key="")) is GeminiProvider

    class Own(GeminiProvider):
        DEFAULT_MODEL = "own"

    assert Own()._model_name == "own"


@pytest.mark.client
def test_key_is_set_for_the_whole_process(genai):
    import importlib

    manager = importlib.import_module("google.generativeai.client")._client_manager
    GeminiProvider(api_key="first-key")
    GeminiProvider(api_key="second-key")
    assert manager.client_config["client_options"].api_key == "second-key"
    GeminiProvider()
    assert manager.client_config["client_options"].api_key == "second-key"
    assert "second-key" not in repr(GeminiProvider(api_key="second-key"))


# --- through the real client ---------------------------------------------------------------


@pytest.fixture(scope="module")
def server(genai):
    from servers.gemini_server import GeminiServer

    srv = GeminiServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server):
    server.reset()
    return server


@pytest.fixture
def call(genai, srv):
    """Runs `fn()` (a coroutine function) on a fresh loop whose library clients talk to the
    server over an insecure channel made on that loop."""
    import grpc
    from google.ai.generativelanguage_v1beta.services.generative_service import transports

    def call(fn):
        async def go():
            channel = grpc.aio.insecure_channel(srv.address)
            genai.configure(transport=transports.GenerativeServiceGrpcAsyncIOTransport(
                channel=channel))
            try:
                return await fn()
            finally:
                await channel.close()

        return asyncio.run(go())

    return call


async def collect(stream):
    return [piece async for piece in stream]


def text_parts(*texts):
    return [{"text": t} for t in texts]


@pytest.mark.client
def test_ainvoke_sends_system_history_and_last_turn(srv, call):
    srv.reply("Fine.")
    p = GeminiProvider("gemini-test")
    messages = [SYSTEM, USER, ASSISTANT, {"role": "system", "content": "Twice."},
                {"role": "user", "content": "How?"}]
    assert call(lambda: p.ainvoke(messages)) == Ok("Fine.")
    (req,) = srv.requests
    assert req.method == "GenerateContent"
    assert req.body["model"] == "models/gemini-test"
    assert req.body["system_instruction"]["parts"] == text_parts("Be brief.\nTwice.")
    assert [(c["role"], c["parts"]) for c in req.body["contents"]] == [
        ("user", text_parts("Hi")), ("model", text_parts("Hello!")), ("user", text_parts("How?"))]


@pytest.mark.client
@pytest.mark.parametrize(
    "messages, contents",
    [
        ([USER], [text_parts("Hi")]),
        ([USER, ASSISTANT], [text_parts("Hi"), text_parts("Hello!")]),
    ],
    ids=["no-system", "ends-with-assistant"],
)
def test_no_system_instruction_and_last_turn_sent(srv, call, messages, contents):
    assert call(lambda: GeminiProvider().ainvoke(messages)) == Ok("ok")
    body = srv.bodies[0]
    assert not body.get("system_instruction", {}).get("parts")
    assert [c["parts"] for c in body["contents"]] == contents


@pytest.mark.client
def test_call_option_wins_over_constructor_option(srv, call):
    p = GeminiProvider(generation_config={"temperature": 0.1, "max_output_tokens": 7})

    async def go():
        return [await p.ainvoke([USER], generation_config={"temperature": 0.9}),
                await p.ainvoke([USER])]

    assert call(go) == [Ok("ok"), Ok("ok")]
    first, second = (b["generation_config"] for b in srv.bodies)
    assert first["temperature"] == pytest.approx(0.9) and not first.get("max_output_tokens")
    assert second["temperature"] == pytest.approx(0.1) and second["max_output_tokens"] == 7


@pytest.mark.client
def test_error_status_is_err(genai, srv, call):
    import grpc

    srv.error(grpc.StatusCode.INVALID_ARGUMENT, "API key not valid.")
    result = call(lambda: GeminiProvider().ainvoke([USER]))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == "400 API key not valid."
    srv.error(grpc.StatusCode.PERMISSION_DENIED, "Denied.")
    with pytest.raises(GenerationError) as info:
        call(lambda: collect(GeminiProvider().astream([USER])))
    assert str(info.value) == "403 Denied."


@pytest.mark.client
def test_astream_skips_empty_pieces(srv, call):
    srv.stream("Hel", "", "lo")
    p = GeminiProvider(generation_config={"temperature": 0.2})
    assert call(lambda: collect(p.astream([SYSTEM, USER]))) == ["Hel", "lo"]
    (req,) = srv.requests
    assert req.method == "StreamGenerateContent"
    assert req.body["generation_config"]["temperature"] == pytest.approx(0.2)


@pytest.mark.client
@pytest.mark.parametrize("where", ["constructor", "call"])
def test_astream_stream_option_given_again(srv, call, where):
    p = GeminiProvider(stream=False) if where == "constructor" else GeminiProvider()
    extra = {"stream": False} if where == "call" else {}
    with pytest.raises(GenerationError) as info:
        call(lambda: collect(p.astream([USER], **extra)))
    assert str(info.value).endswith("got multiple values for keyword argument 'stream'")
    assert isinstance(info.value.__cause__, TypeError)
    assert srv.requests == []


@pytest.mark.client
def test_astream_failure_after_pieces(srv, call):
    srv.stream("one", "two", "never", fail_after=2, message="Backend gone.")
    got = []

    async def go():
        async for piece in GeminiProvider().astream([USER]):
            got.append(piece)

    with pytest.raises(GenerationError) as info:
        call(go)
    assert got == ["one", "two"]
    assert "Backend gone." in str(info.value)
    assert info.value.__cause__ is not None


@pytest.mark.client
def test_astream_sends_nothing_until_read(srv, call):
    srv.stream("a")

    async def go():
        stream = GeminiProvider().astream([USER])
        await asyncio.sleep(0)
        before = len(srv.requests)
        return before, await stream.__anext__()

    assert call(go) == (0, "a")


@pytest.mark.client
def test_key_is_taken_out_of_error_texts(genai, srv, call):
    import grpc

    p = GeminiProvider(api_key="gem-key-123456")
    srv.error(grpc.StatusCode.INVALID_ARGUMENT, "API key gem-key-123456 not valid.")
    result = call(lambda: p.ainvoke([USER]))
    assert type(result) is Err
    assert "gem-key-123456" not in str(result.error) and "***" in str(result.error)
