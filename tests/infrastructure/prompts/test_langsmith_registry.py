"""LangSmithPromptRegistry with the real langsmith client against our LangSmith API server."""

import sys
import uuid

import pytest

from korvex.domain.entities.prompt import PromptTemplate
from korvex.infrastructure.prompts.langsmith_registry import LangSmithPromptRegistry
from korvex.shared.errors import PromptError
from korvex.shared.result import Err, Ok
from servers.langsmith_server import chat_manifest, prompt_manifest


def fresh(name):
    """A prompt name no earlier test pulled (the langsmith client keeps its own process cache)."""
    return f"{name}-{uuid.uuid4().hex[:8]}"


def counting(monkeypatch, registry):
    """Records the calls of the client's pull_prompt (the class's: clients have slots)."""
    calls = []
    cls = type(registry._client)
    pull = cls.pull_prompt

    def counted(self, *args, **kwargs):
        calls.append((args, kwargs))
        return pull(self, *args, **kwargs)

    monkeypatch.setattr(cls, "pull_prompt", counted)
    return calls


def replace_pull(monkeypatch, registry, fn):
    monkeypatch.setattr(type(registry._client), "pull_prompt", lambda self, name: fn(name))


def test_missing_library_raises_the_install_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "langsmith", None)
    with pytest.raises(ImportError,
                       match=r"^Install 'langsmith' to use LangSmithPromptRegistry\.$") as info:
        LangSmithPromptRegistry()
    assert isinstance(info.value.__cause__, ImportError)



@pytest.mark.client
def test_pull_once_then_answer_from_the_cache(hub, monkeypatch):
    pytest.importorskip("langchain_core")
    name = fresh("qa")
    hub.prompts[name] = prompt_manifest("Answer {question} from {context}",
                                        ["question", "context"])
    registry = LangSmithPromptRegistry(api_key="ls-key")
    calls = counting(monkeypatch, registry)
    first = registry.get(name)
    assert first == Ok(PromptTemplate(name=name, template="Answer {question} from {context}"))
    assert first.value.variables == []
    second = registry.get(name)
    assert second.value is first.value
    assert calls == [((name,), {})]
    assert hub.pulls(name) == 1
    [pull] = [r for r in hub.requests if r.path.startswith("/commits/")]
    assert pull.path == f"/commits/-/{name}/latest"
    assert pull.headers.get("x-api-key") == "ls-key"


@pytest.mark.client
def test_prompt_without_template_attribute_gives_its_text_form(hub):
    pytest.importorskip("langchain_core")
    name = fresh("chat")
    hub.prompts[name] = chat_manifest("You are terse.")
    registry = LangSmithPromptRegistry()
    got = registry.get(name).value
    pulled = registry._client.pull_prompt(name)
    assert not hasattr(pulled, "template")
    assert got.template == str(pulled) and "You are terse." in got.template


@pytest.mark.client
def test_failed_pulls_are_err_and_not_cached(hub, monkeypatch):
    name = fresh("missing")
    registry = LangSmithPromptRegistry()
    calls = counting(monkeypatch, registry)
    results = [registry.get(name), registry.get(name)]
    assert len(calls) == 2 and hub.pulls(name) == 2
    for r in results:
        assert isinstance(r, Err) and type(r.error) is PromptError
        assert str(r.error).startswith(f"LangSmith lookup failed for '{name}': ")
    assert name not in registry._cache


@pytest.mark.client
def test_the_error_text_follows_the_prefix(hub, monkeypatch):
    registry = LangSmithPromptRegistry()

    def refuse(name):
        raise RuntimeError("hub says no")

    replace_pull(monkeypatch, registry, refuse)
    assert str(registry.get("x").error) == "LangSmith lookup failed for 'x': hub says no"


@pytest.mark.client
def test_the_key_never_reaches_the_error_text(hub, monkeypatch):
    key = "lsv2_pt_0123456789abcdef0123456789abcdef_0123456789"
    registry = LangSmithPromptRegistry(api_key=key)

    def leak(name):
        raise RuntimeError(f"refused with x-api-key {key} (twice: {key})")

    replace_pull(monkeypatch, registry, leak)
    text = str(registry.get("x").error)
    assert key not in text
    assert text == "LangSmith lookup failed for 'x': refused with x-api-key *** (twice: ***)"


@pytest.mark.client
def test_a_key_from_the_environment_is_kept_out_too(hub, monkeypatch):
    key = "lsv2_pt_fromtheenvironment0123456789abcdef_0123456789"
    monkeypatch.setenv("LANGSMITH_API_KEY", key)
    registry = LangSmithPromptRegistry()
    replace_pull(monkeypatch, registry, lambda name: (_ for _ in ()).throw(RuntimeError(key)))
    assert str(registry.get("x").error) == "LangSmith lookup failed for 'x': ***"


@pytest.mark.client
def test_interrupts_pass_through(hub, monkeypatch):
    registry = LangSmithPromptRegistry()

    def interrupt(name):
        raise KeyboardInterrupt

    replace_pull(monkeypatch, registry, interrupt)
    with pytest.raises(KeyboardInterrupt):
        registry.get("x")


@pytest.mark.client
def test_registered_templates_need_no_service(hub, monkeypatch):
    pytest.importorskip("langchain_core")
    monkeypatch.setenv("LANGSMITH_ENDPOINT", "http://127.0.0.1:1")  # nothing listens there
    registry = LangSmithPromptRegistry()
    calls = counting(monkeypatch, registry)
    mine = PromptTemplate(name="local", template="hi")
    registry.register(mine)
    assert registry.get("local").value is mine
    assert calls == []


@pytest.mark.client
def test_register_replaces_a_pulled_template(hub):
    pytest.importorskip("langchain_core")
    name = fresh("qa")
    hub.prompts[name] = prompt_manifest("pulled", [])
    registry = LangSmithPromptRegistry(cache_ttl_seconds=0)
    assert registry.get(name).value.template == "pulled"
    mine = PromptTemplate(name=name, template="registered")
    registry.register(mine)
    assert registry.get(name).value is mine
    assert hub.pulls(name) == 1


@pytest.mark.client
@pytest.mark.parametrize("key,seen", [("", None), ("ls-abc", "ls-abc")], ids=["empty", "given"])
def test_api_key_reaches_the_client(hub, key, seen):
    registry = LangSmithPromptRegistry(api_key=key)
    assert registry._client.api_key == seen
    assert registry._cache == {}
    assert "ls-abc" not in repr(registry)


@pytest.mark.client
def test_registries_share_no_cache(hub):
    pytest.importorskip("langchain_core")
    a, b = LangSmithPromptRegistry(), LangSmithPromptRegistry()
    a.register(PromptTemplate(name="only-a", template="x"))
    assert "only-a" not in b._cache
