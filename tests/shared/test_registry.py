import inspect
import sys

import pytest

import korvex.shared.registry as registry_module
from korvex.shared.errors import RegistryError
from korvex.shared.registry import AdapterRegistry, TypedRegistry


# Before 3.11, inspect reads no signature of a class whose constructor comes from C++.
OLD_INSPECT = pytest.mark.skipif(sys.version_info < (3, 11), reason="inspect of 3.10")


class Widget:
    def __init__(self, **options):
        self.options = options


def test_register_create_and_last_wins():
    r = TypedRegistry("Embedder")
    r.register("w", dict)
    r.register("w", Widget)
    made = r.create("w", size=3, label=None)
    assert isinstance(made, Widget) and made.options == {"size": 3, "label": None}
    assert r.names() == ["w"]


def test_names_sorted_by_code_point_and_fresh():
    r = TypedRegistry("X")
    for n in ["c", "a", "B", "b"]:
        r.register(n, Widget)
    names = r.names()
    assert names == ["B", "a", "b", "c"]
    names.append("zzz")
    assert r.names() == ["B", "a", "b", "c"]


@pytest.mark.parametrize(
    "label,registered,asked,message",
    [
        ("Embedder", ["b", "a"], "c", "Unknown Embedder 'c'. Available: ['a', 'b']"),
        ("Reranker", [], "x", "Unknown Reranker 'x'. Available: []"),
        ("LLMProvider", ["openai"], "OpenAI", "Unknown LLMProvider 'OpenAI'. Available: ['openai']"),
    ],
)
def test_unknown_name(label, registered, asked, message):
    r = TypedRegistry(label)
    for n in registered:
        r.register(n, Widget)
    assert not r.has(asked)
    with pytest.raises(RegistryError) as info:
        r.create(asked)
    assert str(info.value) == message
    assert r.names() == sorted(registered)


@pytest.mark.parametrize(
    "label, asked, message",
    [
        ("Embedder", "\ud800", "Unknown Embedder '\ud800'. Available: ['a\udfff']"),
        ("Kind \udc80", "x", "Unknown Kind \udc80 'x'. Available: ['a\udfff']"),
        ("Embedder", 7, "Unknown Embedder '7'. Available: ['a\udfff']"),
    ],
    ids=["surrogate-name", "surrogate-label", "int-name"],
)
def test_unknown_name_with_odd_text(label, asked, message):
    r = TypedRegistry(label)
    r.register("a\udfff", Widget)
    assert r._label is label
    with pytest.raises(RegistryError) as info:
        r.create(asked)
    assert str(info.value) == message


def test_factory_errors_pass_unchanged():
    r = TypedRegistry("Chunker")
    r.register("plain", lambda: 1)
    with pytest.raises(TypeError):
        r.create("plain", unexpected=1)


def test_label_and_factories_are_visible():
    r = TypedRegistry("VectorStore")
    r.register("m", Widget)
    assert r._label == "VectorStore"
    assert r._factories == {"m": Widget}


def test_generic_subscript():
    alias = TypedRegistry[int]
    assert alias.__origin__ is TypedRegistry and alias.__args__ == (int,)
    assert TypedRegistry.__parameters__ == (registry_module.T,)
    assert registry_module.T.__name__ == "T" and registry_module.T.__module__ == "korvex.shared.registry"
    assert registry_module.__all__ == ["TypedRegistry", "AdapterRegistry"]


@pytest.mark.parametrize(
    "op, signature",
    [
        pytest.param(TypedRegistry, "(label)", marks=OLD_INSPECT),
        (TypedRegistry.register, "(self, name, factory)"),
        (TypedRegistry.create, "(self, name, **options)"),
        (TypedRegistry.names, "(self)"),
        (TypedRegistry.has, "(self, name)"),
        (TypedRegistry("X").create, "(name, **options)"),
        (AdapterRegistry.llm, "()"),
        pytest.param(AdapterRegistry, "()", marks=OLD_INSPECT),
    ],
    ids=["class", "register", "create", "names", "has", "bound-create", "llm", "adapter-class"],
)
def test_signatures(op, signature):
    assert str(inspect.signature(op)) == signature


@pytest.mark.parametrize(
    "accessor,label",
    [
        ("llm", "LLMProvider"),
        ("embedder", "Embedder"),
        ("vector_store", "VectorStore"),
        ("reranker", "Reranker"),
        ("chunker", "Chunker"),
        ("retriever", "Retriever"),
    ],
)
def test_adapter_registry_members(accessor, label):
    reg = getattr(AdapterRegistry, accessor)()
    assert reg is getattr(AdapterRegistry, accessor)()
    assert reg is getattr(AdapterRegistry, "_" + accessor)
    assert isinstance(reg, TypedRegistry) and reg._label == label


def test_registration_seen_through_later_calls():
    AdapterRegistry.retriever().register("test-only-widget", Widget)
    assert isinstance(AdapterRegistry.retriever().create("test-only-widget"), Widget)


def test_adapter_registry_is_a_plain_class():
    # nothing needs an instance, but one behaves like any plain class's: same registries
    assert AdapterRegistry.__bases__ == (object,)
    instance = AdapterRegistry()
    assert instance.llm() is AdapterRegistry.llm() is AdapterRegistry._llm
