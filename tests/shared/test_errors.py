import pytest

from korvex.shared import errors as E

TABLE = [
    ("KorvexError", Exception, "Base error for all korvex failures."),
    ("ConfigError", E.KorvexError, "Invalid configuration."),
    ("GraphConfigError", E.ConfigError, "Invalid graph structure detected at compile time."),
    ("GraphError", E.KorvexError, "Graph execution failed."),
    ("GraphRecursionError", E.GraphError, "Graph exceeded max_steps without reaching END."),
    ("PipelineError", E.KorvexError, "Generic pipeline execution failure."),
    ("RetrievalError", E.KorvexError, "Retrieval stage failure."),
    ("GenerationError", E.KorvexError, "LLM generation failure."),
    ("EmbeddingError", E.KorvexError, "Embedder failure."),
    ("VectorStoreError", E.KorvexError, "Vector store operation failure."),
    ("RerankError", E.KorvexError, "Reranker failure."),
    ("ChunkingError", E.KorvexError, "Chunker failure."),
    ("PromptError", E.KorvexError, "Prompt registry lookup failure."),
    ("RouterError", E.KorvexError, "Router failure."),
    ("CheckpointError", E.KorvexError, "Checkpointer I/O failure."),
    ("RegistryError", E.KorvexError, "Unknown name in a TypedRegistry lookup."),
]


@pytest.mark.parametrize("name,base,doc", TABLE, ids=[t[0] for t in TABLE])
def test_class_base_and_doc(name, base, doc):
    cls = getattr(E, name)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    assert cls.__name__ == name
    assert cls.__module__ == "korvex.shared.errors"


def test_declaration_order():
    assert [n for n in vars(E) if n.endswith("Error")] == [t[0] for t in TABLE]


@pytest.mark.parametrize(
    "cls,caught,not_caught",
    [
        (E.GraphConfigError, (E.GraphConfigError, E.ConfigError, E.KorvexError, Exception), (E.GraphError,)),
        (E.GraphRecursionError, (E.GraphRecursionError, E.GraphError, E.KorvexError, Exception), (E.ConfigError,)),
        (E.RetrievalError, (E.KorvexError,), (E.GenerationError, E.ConfigError, E.GraphError)),
    ],
    ids=["graph-config", "graph-recursion", "sibling"],
)
def test_catching_by_kind(cls, caught, not_caught):
    for handler in caught:
        with pytest.raises(handler):
            raise cls("x")
    for handler in not_caught:
        try:
            raise cls("x")
        except handler:
            pytest.fail(f"{handler.__name__} caught {cls.__name__}")
        except Exception:
            pass


@pytest.mark.parametrize("msg", ["", "boom", "naïve \udc80 text"])
def test_text_is_the_message(msg):
    assert str(E.PromptError(msg)) == msg


def test_identity_equality():
    a, b = E.GenerationError("same"), E.GenerationError("same")
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b
    assert len({a, b}) == 2
