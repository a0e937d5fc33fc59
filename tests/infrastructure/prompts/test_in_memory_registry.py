"""InMemoryPromptRegistry: the built-in prompts, registration by name, the miss message."""

import pytest

from korvex.domain.entities.prompt import PromptTemplate
from korvex.domain.interfaces.prompt_registry import BasePromptRegistry
from korvex.infrastructure.prompts import in_memory_registry
from korvex.infrastructure.prompts.in_memory_registry import InMemoryPromptRegistry
from korvex.shared.errors import PromptError
from korvex.shared.result import Err, Ok

DEFAULT_RAG = (
    "You are a helpful assistant. Answer the user's question using ONLY the provided context. "
    "If the context does not contain enough information, say so."
)
SUMMARIZER = (
    "Summarise the conversation history into a single concise paragraph that captures the key "
    "topics discussed."
)


def miss(result):
    assert type(result) is Err and type(result.error) is PromptError
    return str(result.error)


@pytest.mark.parametrize("name,text", [("default-rag", DEFAULT_RAG),
                                       ("memory-summarizer-v1", SUMMARIZER)])
def test_built_in_prompts(name, text):
    r = InMemoryPromptRegistry().get(name)
    assert type(r) is Ok
    assert (r.value.name, r.value.template, r.value.variables) == (name, text, [])
    assert r.value.format() == text


def test_default_prompts_are_shared_records():
    defaults = in_memory_registry._DEFAULT_PROMPTS
    assert [t.name for t in defaults] == ["default-rag", "memory-summarizer-v1"]
    a, b = InMemoryPromptRegistry(), InMemoryPromptRegistry()
    assert a.get("default-rag").value is b.get("default-rag").value is defaults[0]
    assert list(a._store) == ["default-rag", "memory-summarizer-v1"]


@pytest.mark.parametrize(
    "name,message",
    [
        ("summary", "Prompt 'summary' not found. Available: ['default-rag', 'memory-summarizer-v1']"),
        ("", "Prompt '' not found. Available: ['default-rag', 'memory-summarizer-v1']"),
        ("Default-RAG", "Prompt 'Default-RAG' not found. Available: ['default-rag', 'memory-summarizer-v1']"),
        (" default-rag", "Prompt ' default-rag' not found. Available: ['default-rag', 'memory-summarizer-v1']"),
    ],
)
def test_miss_message(name, message):
    assert miss(InMemoryPromptRegistry().get(name)) == message


def test_miss_lists_names_by_code_point():
    r = InMemoryPromptRegistry()
    r.register(PromptTemplate(name="alpha", template="a"))
    r.register(PromptTemplate(name="Zeta", template="z"))
    r.register(PromptTemplate(name="default", template="d"))
    assert miss(r.get("x")) == (
        "Prompt 'x' not found. Available: "
        "['Zeta', 'alpha', 'default', 'default-rag', 'memory-summarizer-v1']")


def test_register_replaces_per_instance_and_keeps_the_record():
    a, b = InMemoryPromptRegistry(), InMemoryPromptRegistry()
    mine = PromptTemplate(name="default-rag", template="mine")
    assert a.register(mine) is None
    assert a.get("default-rag").value is mine
    assert b.get("default-rag").value.template == DEFAULT_RAG
    assert InMemoryPromptRegistry().get("default-rag").value.template == DEFAULT_RAG
    second = PromptTemplate(name="default-rag", template="second")
    a.register(second)
    assert a.get("default-rag").value is a.get("default-rag").value is second


def test_surface():
    assert in_memory_registry.__all__ == ["InMemoryPromptRegistry"]
    assert isinstance(InMemoryPromptRegistry(), BasePromptRegistry)
    assert InMemoryPromptRegistry.__mro__[1] is not BasePromptRegistry
    assert "Strategy" in InMemoryPromptRegistry.__doc__
    with pytest.raises(TypeError):
        InMemoryPromptRegistry("x")
