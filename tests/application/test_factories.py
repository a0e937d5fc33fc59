"""Factories: creation by registered name, per kind, with the caller's options unchanged."""
import pytest

from korvex.application.factories import (
    ChunkerFactory,
    EmbedderFactory,
    LLMFactory,
    RerankerFactory,
    VectorStoreFactory,
)
from korvex.shared.errors import RegistryError
from korvex.shared.registry import AdapterRegistry

KINDS = [
    (LLMFactory, AdapterRegistry.llm, "LLMProvider"),
    (EmbedderFactory, AdapterRegistry.embedder, "Embedder"),
    (VectorStoreFactory, AdapterRegistry.vector_store, "VectorStore"),
    (RerankerFactory, AdapterRegistry.reranker, "Reranker"),
    (ChunkerFactory, AdapterRegistry.chunker, "Chunker"),
]
IDS = [k[2] for k in KINDS]


class Made:
    def __init__(self, *args, **options):
        self.args = args
        self.options = options


@pytest.fixture(scope="module", autouse=True)
def registered():
    for _, registry, label in KINDS:
        registry().register(f"test-factory-{label}", type(f"Made{label}", (Made,), {}))


@pytest.mark.parametrize("factory, registry, label", KINDS, ids=IDS)
def test_create_calls_the_registered_class_with_exactly_the_options(factory, registry, label):
    made = factory.create(f"test-factory-{label}", model="m", api_key="", extra=None)
    assert type(made).__name__ == f"Made{label}"
    assert made.args == () and made.options == {"model": "m", "api_key": "", "extra": None}
    bare = factory.create(f"test-factory-{label}")
    assert bare.options == {} and bare is not factory.create(f"test-factory-{label}")


@pytest.mark.parametrize("factory, registry, label", KINDS, ids=IDS)
def test_unknown_name_raises_registry_error(factory, registry, label):
    names = registry().names()
    with pytest.raises(RegistryError) as info:
        factory.create(" Test-Factory-x ")
    listed = ", ".join(f"'{n}'" for n in names)
    assert str(info.value) == f"Unknown {label} ' Test-Factory-x '. Available: [{listed}]"


@pytest.mark.parametrize("factory, registry, label", KINDS, ids=IDS)
def test_names_is_a_sorted_copy(factory, registry, label):
    names = factory.names()
    assert names == sorted(registry().names()) and f"test-factory-{label}" in names
    names.clear()
    assert factory.names() == registry().names() != []


def test_each_factory_resolves_in_its_own_kind_only():
    AdapterRegistry.llm().register("test-factory-dual", type("DualLLM", (Made,), {}))
    AdapterRegistry.embedder().register("test-factory-dual", type("DualEmbedder", (Made,), {}))
    assert type(LLMFactory.create("test-factory-dual")).__name__ == "DualLLM"
    assert type(EmbedderFactory.create("test-factory-dual")).__name__ == "DualEmbedder"
    with pytest.raises(RegistryError):
        RerankerFactory.create("test-factory-dual")


def test_a_later_registration_is_found_by_the_next_call():
    AdapterRegistry.reranker().register("test-factory-late", type("First", (Made,), {}))
    assert type(RerankerFactory.create("test-factory-late")).__name__ == "First"
    AdapterRegistry.reranker().register("test-factory-late", type("Second", (Made,), {}))
    assert type(RerankerFactory.create("test-factory-late")).__name__ == "Second"


def test_constructor_errors_pass_unchanged():
    class Refusing:
        def __init__(self):
            raise TypeError("no options, please")

    AdapterRegistry.chunker().register("test-factory-refusing", Refusing)
    with pytest.raises(TypeError, match="^no options, please$"):
        ChunkerFactory.create("test-factory-refusing")


def test_factories_hold_nothing():
    assert [f.__name__ for f, _, _ in KINDS] == [
        "LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory", "ChunkerFactory"
    ]
    import korvex.application.factories as module

    assert module.__all__ == [f.__name__ for f, _, _ in KINDS]
    # plain classes: an instance can be made and reaches the same registry
    for factory, registry, _ in KINDS:
        assert factory.__bases__ == (object,) and factory().names() == registry().names()
