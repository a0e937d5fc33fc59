"""The adapter packages: what they load, export and register."""

import subprocess
import sys

import pytest


def python(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


@pytest.mark.parametrize(
    "package,names",
    [
        ("korvex.infrastructure.vector_stores", ["InMemoryVectorStore"]),
        ("korvex.infrastructure.retrievers", ["VectorRetriever"]),
        ("korvex.infrastructure.prompts", ["InMemoryPromptRegistry"]),
        ("korvex.infrastructure.checkpointers", ["InMemoryCheckpointer"]),
        ("korvex.infrastructure.chunkers", ["TextChunker"]),
        ("korvex.infrastructure.rerankers", []),
    ],
)
def test_package_exports(package, names):
    import importlib

    pkg = importlib.import_module(package)
    assert pkg.__all__ == names
    assert pkg.__doc__ is None
    for n in names:
        assert getattr(pkg, n).__module__.startswith(package + ".")


def test_infrastructure_package():
    import korvex.infrastructure as infra

    assert infra.__doc__ == "Infrastructure layer \u2014 concrete adapters for all external dependencies."
    assert infra.__all__ == []


def test_loading_registers_names_and_builds_nothing():
    lines = python(
        "import sys, korvex.infrastructure\n"
        "print(sorted(m for m in sys.modules if m.startswith('korvex.infrastructure.')))\n"
        "import korvex.infrastructure.vector_stores, korvex.infrastructure.chunkers\n"
        "import korvex.infrastructure.rerankers\n"
        "from korvex.shared.registry import AdapterRegistry as A\n"
        "print(A.vector_store().names(), A.chunker().names(), 'noop' in A.reranker().names())\n"
        "print('korvex.infrastructure.rerankers.noop_reranker' in sys.modules)\n"
    )
    assert lines == ["[]", "['in-memory'] ['text'] False", "False"]
