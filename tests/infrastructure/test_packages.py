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
        ("korvex.infrastructure.vector_stores",
         ["InMemoryVectorStore", "ChromaVectorStore", "QdrantVectorStore", "MilvusVectorStore",
          "PgVectorStore", "WeaviateVectorStore", "PineconeVectorStore"]),
        ("korvex.infrastructure.retrievers", ["VectorRetriever", "HybridRetriever"]),
        ("korvex.infrastructure.prompts",
         ["InMemoryPromptRegistry", "FilePromptRegistry", "LangSmithPromptRegistry"]),
        ("korvex.infrastructure.checkpointers",
         ["InMemoryCheckpointer", "SqliteCheckpointer", "RedisCheckpointer"]),
        ("korvex.infrastructure.tracing", ["LangSmithTracer"]),
        ("korvex.infrastructure.chunkers", ["TextChunker"]),
        ("korvex.infrastructure.rerankers", ["CohereReranker", "CrossEncoderReranker"]),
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
        "print(sorted(m for m in sys.modules if m.startswith('korvex.infrastructure.') and\n"
        "             m.split('.')[2] in ('cache', 'tracing')))\n"
        "import korvex.infrastructure.vector_stores, korvex.infrastructure.chunkers\n"
        "import korvex.infrastructure.rerankers\n"
        "from korvex.shared.registry import AdapterRegistry as A\n"
        "print(A.vector_store().names(), A.chunker().names(), 'noop' in A.reranker().names())\n"
        "print('korvex.infrastructure.rerankers.noop_reranker' in sys.modules)\n"
    )
    stores = "['chroma', 'in-memory', 'milvus', 'pgvector', 'pinecone', 'qdrant', 'weaviate']"
    assert lines == ["[]", f"{stores} ['text'] False", "False"]


def test_reference_cycles_through_adapters_are_collected(run):
    import gc

    from korvex.domain.entities.chunk import Chunk
    from korvex.infrastructure.checkpointers.memory import InMemoryCheckpointer
    from korvex.infrastructure.prompts.in_memory_registry import InMemoryPromptRegistry
    from korvex.infrastructure.retrievers.vector_retriever import VectorRetriever
    from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

    dead = []

    class Probe:
        def __init__(self, name, owner):
            self.name, self.owner = name, owner

        def __del__(self):
            dead.append(self.name)

    store = InMemoryVectorStore()
    c = Chunk(id="x", content="", document_id="d", metadata={"p": Probe("store", store)})
    run(store.aadd_chunks([c], [[1.0]]))
    cp = InMemoryCheckpointer()
    run(cp.aput("t", Probe("checkpointer", cp)))
    reg = InMemoryPromptRegistry()
    reg._store["me"] = Probe("registry", reg)

    class Holder:
        pass

    holder = Holder()
    retriever = VectorRetriever(holder, None)
    holder.p = Probe("retriever", retriever)
    del store, c, cp, reg, holder, retriever
    gc.collect()
    assert sorted(dead) == ["checkpointer", "registry", "retriever", "store"]
