"""BedrockProvider: the request body it writes, the session it opens, and invoke_model through
the real aioboto3 client to a local bedrock-runtime server."""

import asyncio
import json
import sys
import types

import pytest

from servers.bedrock_server import BedrockServer, message

from korvex.infrastructure.llm_providers import BedrockProvider
from korvex.shared.errors import GenerationError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

SYSTEM = {"role": "system", "content": "Be brief."}
USER = {"role": "user", "content": "Hi"}


@pytest.mark.parametrize(
    "args, kwargs, fields",
    [
        ((), {}, ("anthropic.claude-3-5-sonnet-20241022-v2:0", "us-east-1", None, None, {})),
        (("m", "", "AKID", ""), {"api_key": "ignored"}, ("m", "", "AKID", None,
                                                          {"api_key": "ignored"})),
        ((), {"aws_access_key_id": "", "aws_secret_access_key": "s", "region": "eu-west-1"},
         ("anthropic.claude-3-5-sonnet-20241022-v2:0", "eu-west-1", None, "s", {})),
    ],
    ids=["defaults", "empty-region-kept", "secret-only"],
)
def test_constructor_keeps_configuration_only(args, kwargs, fields):
    p = BedrockProvider(*args, **kwargs)
    assert (p._model, p._region, p._aws_access_key_id, p._aws_secret_access_key,
            p._kwargs) == fields


def test_class_surface():
    from korvex.domain.interfaces.llm import BaseLLMProvider

    assert BedrockProvider.__mro__[1] is BaseLLMProvider
    assert BedrockProvider.__module__ == "korvex.infrastructure.llm_providers.bedrock"
    assert BedrockProvider.__doc__.startswith("LLM adapter for AWS Bedrock (Claude on Bedrock).")
    assert "Not OpenAI-compatible \u2014 own adapter." in BedrockProvider.__doc__
    assert BedrockProvider.__doc__.endswith("Pattern: Adapter.")
    p = AdapterRegistry.llm().create("bedrock", model="", api_key="from-config")
    assert type(p) is BedrockProvider and p._kwargs == {"api_key": "from-config"}


@pytest.mark.parametrize(
    "messages, body",
    [
        ([SYSTEM, USER],
         '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
         '"messages": [{"role": "user", "content": "Hi"}], "system": "Be brief."}'),
        ([USER, {"role": "assistant", "content": "A", "name": "x"}, {"role": "tool",
                                                                        "content": "T"}],
         '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
         '"messages": [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "A"}, '
         '{"role": "tool", "content": "T"}]}'),
        ([SYSTEM], '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
                   '"messages": [], "system": "Be brief."}'),
        ([SYSTEM, {"role": "system", "content": ""}, USER],
         '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
         '"messages": [{"role": "user", "content": "Hi"}]}'),
        ([{"role": "user", "content": "caf\u00e9 \U0001F600"}],
         '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
         '"messages": [{"role": "user", "content": "caf\\u00e9 \\ud83d\\ude00"}]}'),
    ],
    ids=["system-and-user", "no-system-fields-dropped", "only-system", "last-system-empty",
         "non-ascii"],
)
def test_build_body(messages, body):
    assert BedrockProvider()._build_body(messages) == body


class RecordingSession:
    calls = []

    def __init__(self, **kwargs):
        RecordingSession.calls.append(kwargs)


@pytest.mark.parametrize(
    "kwargs, options",
    [({}, {}), ({"aws_access_key_id": "AKID"}, {"aws_access_key_id": "AKID"}),
     ({"aws_access_key_id": "AKID", "aws_secret_access_key": "S"},
      {"aws_access_key_id": "AKID", "aws_secret_access_key": "S"})],
    ids=["none", "id-only", "both"],
)
def test_get_session_passes_only_the_keys_given(monkeypatch, kwargs, options):
    RecordingSession.calls = []
    fake = types.ModuleType("aioboto3")
    fake.Session = RecordingSession
    monkeypatch.setitem(sys.modules, "aioboto3", fake)
    p = BedrockProvider(**kwargs)
    assert isinstance(p._get_session(), RecordingSession)
    assert isinstance(p._get_session(), RecordingSession)
    assert RecordingSession.calls == [options, options]


def test_missing_library_is_an_err_of_every_call(monkeypatch, run):
    monkeypatch.setitem(sys.modules, "aioboto3", None)
    p = BedrockProvider()
    result = run(p.ainvoke([USER]))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == "Install 'aioboto3' to use BedrockProvider."

    async def go():
        return [piece async for piece in p.astream([USER])]

    with pytest.raises(GenerationError) as info:
        run(go())
    assert str(info.value) == "Install 'aioboto3' to use BedrockProvider."
    assert info.value.__cause__ is None


@pytest.mark.parametrize("missing", ["role", "content"])
def test_message_without_a_key_is_err_without_request(run, missing):
    FakeSession.invoked = FakeSession.closed = 0

    class Counting(BedrockProvider):
        def _get_session(self):
            return FakeSession()

    messages = [{k: v for k, v in USER.items() if k != missing}]
    result = run(Counting().ainvoke(messages))
    assert type(result) is Err and str(result.error) == repr(missing)
    assert (FakeSession.invoked, FakeSession.closed) == (0, 1)


class FakeSession:
    """A session whose client records the calls and the closing of the client."""

    invoked = 0
    closed = 0

    def client(self, service, region_name):
        assert service == "bedrock-runtime"
        session = self

        class Context:
            async def __aenter__(self):
                return session

            async def __aexit__(self, *exc):
                FakeSession.closed += 1

        return Context()

    async def invoke_model(self, **options):
        FakeSession.invoked += 1
        assert FakeSession.closed == FakeSession.invoked - 1

        class Body:
            async def read(self):
                return message("fine")

        return {"body": Body()}


def test_each_call_opens_and_closes_its_own_client(run):
    FakeSession.invoked = FakeSession.closed = 0

    class Tracking(BedrockProvider):
        def _get_session(self):
            return FakeSession()

    p = Tracking()

    async def go():
        return [await p.ainvoke([USER]), await p.ainvoke([USER])]

    assert run(go()) == [Ok("fine"), Ok("fine")]
    assert (FakeSession.invoked, FakeSession.closed) == (2, 2)


# --- through the real client ---------------------------------------------------------------


@pytest.fixture(scope="module")
def aioboto3():
    return pytest.importorskip("aioboto3")


@pytest.fixture(scope="module")
def server(aioboto3):
    srv = BedrockServer().start()
    yield srv
    srv.stop()


@pytest.fixture
def srv(server, monkeypatch, tmp_path):
    server.reset()
    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", server.url)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "credentials"))
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                 "AWS_PROFILE", "AWS_DEFAULT_REGION", "AWS_REGION"):
        monkeypatch.delenv(name, raising=False)
    return server


@pytest.fixture
def make(srv):
    def make(*args, **kwargs):
        kwargs.setdefault("aws_access_key_id", "AKIDTEST")
        kwargs.setdefault("aws_secret_access_key", "bedrock-secret")
        return BedrockProvider(*args, **kwargs)

    return make


async def collect(stream):
    return [piece async for piece in stream]


@pytest.mark.client
def test_invoke_model_request(srv, make, run):
    srv.reply(message("first", "second"))
    p = make(region="us-west-2")
    messages = [SYSTEM, USER]
    assert run(p.ainvoke(messages, temperature=0.5)) == Ok("first")
    (req,) = srv.requests
    assert req.path == "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke"
    assert req.model_id == p._model
    assert req.body == p._build_body(messages)
    assert json.loads(req.body)["system"] == "Be brief."
    assert req.headers["content-type"] == "application/json"
    assert req.headers["accept"] == "application/json"
    auth = req.headers["authorization"]
    assert auth.startswith("AWS4-HMAC-SHA256 Credential=AKIDTEST/")
    assert "/us-west-2/bedrock/aws4_request" in auth
    assert "bedrock-secret" not in json.dumps(req.headers)


@pytest.mark.client
@pytest.mark.parametrize("answer", ["whole answer", ""], ids=["text", "empty"])
def test_astream_yields_the_answer_as_one_piece(srv, make, run, answer):
    srv.reply(message(answer))
    assert run(collect(make().astream([USER], stream=False))) == [answer]
    assert len(srv.requests) == 1


@pytest.mark.client
def test_credentials_from_the_environment(srv, monkeypatch, run):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDENV")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret")
    assert run(BedrockProvider().ainvoke([USER])) == Ok("ok")
    assert "Credential=AKIDENV/" in srv.requests[0].headers["authorization"]


@pytest.mark.client
@pytest.mark.parametrize(
    "status, kind, text",
    [(400, "ValidationException", "The provided model identifier is invalid."),
     (403, "AccessDeniedException", "You don't have access to the model.")],
    ids=["validation", "access-denied"],
)
def test_error_status_is_err(srv, make, run, status, kind, text):
    expected = f"An error occurred ({kind}) when calling the InvokeModel operation: {text}"
    srv.error(status, kind, text)
    result = run(make().ainvoke([USER]))
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == expected
    srv.error(status, kind, text)
    with pytest.raises(GenerationError) as info:
        run(collect(make().astream([USER])))
    assert str(info.value) == expected and info.value.__cause__ is None


@pytest.mark.client
@pytest.mark.parametrize(
    "body, text",
    [("not json", "Expecting value: line 1 column 1 (char 0)"),
     ('{"id": "x"}', "'content'"),
     ('{"content": []}', "list index out of range"),
     ('{"content": [{"type": "tool_use"}]}', "'text'")],
    ids=["not-json", "no-content", "empty-content", "no-text"],
)
def test_unreadable_reply_is_err(srv, make, run, body, text):
    srv.reply(body)
    result = run(make().ainvoke([USER]))
    assert type(result) is Err and str(result.error) == text


@pytest.mark.client
def test_unreachable_endpoint_is_err(srv, make, monkeypatch, run):
    monkeypatch.setenv("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "http://127.0.0.1:9")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    result = run(make().ainvoke([USER]))
    assert type(result) is Err
    assert "127.0.0.1:9" in str(result.error)


@pytest.mark.client
def test_no_secret_in_repr(make):
    assert "bedrock-secret" not in repr(make())


@pytest.mark.client
def test_secret_is_taken_out_of_error_texts(srv, make, run):
    srv.error(403, "UnrecognizedClientException", "The key bedrock-secret is not valid.")
    result = run(make().ainvoke([USER]))
    assert type(result) is Err
    assert "bedrock-secret" not in str(result.error) and "***" in str(result.error)


def test_cancelled_call_passes_through_and_closes_its_client():
    closed = []
    started = asyncio.Event()

    class Hanging(FakeSession):
        def client(self, service, region_name):
            session = self

            class Context:
                async def __aenter__(self):
                    return session

                async def __aexit__(self, *exc):
                    closed.append(exc)

            return Context()

        async def invoke_model(self, **options):
            started.set()
            await asyncio.sleep(60)

    class Provider(BedrockProvider):
        def _get_session(self):
            return Hanging()

    async def go():
        task = asyncio.ensure_future(Provider().ainvoke([USER]))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(10):
            if closed:
                break
            await asyncio.sleep(0.01)

    asyncio.run(go())
    assert closed == [(None, None, None)]
