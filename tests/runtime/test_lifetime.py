"""Leak checking at exit: a test build reports what korvex leaves alive when the interpreter ends
and aborts, so a leaking run fails. Every reference korvex keeps for the process is dropped at
exit; code that runs after that gets a RuntimeError, never a crash.

Each case runs a child interpreter, the way a test session ends."""
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

try:
    import korvex_testing  # noqa: F401  (a test build: leak reports are on and fatal)
except ModuleNotFoundError:
    pytestmark = pytest.mark.skip(reason="leaks are reported by test builds only")

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=EXAMPLES,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("code, reported", [
    ("""
     import ctypes
     from korvex.infrastructure.vector_stores import InMemoryVectorStore
     ctypes.pythonapi.Py_IncRef(ctypes.py_object(InMemoryVectorStore()))
     """,
     ["nanobind: leaked 1 instances!",
      'of type "korvex.infrastructure.vector_stores.in_memory.InMemoryVectorStore"']),
    ("""
     import ctypes
     from korvex.infrastructure.rerankers.noop_reranker import NoOpReranker
     ctypes.pythonapi.Py_IncRef(ctypes.py_object(NoOpReranker))
     """,
     ['leaked type "korvex.infrastructure.rerankers.noop_reranker.NoOpReranker"']),
], ids=["instance", "class"])
def test_a_leak_fails_the_run_with_nanobinds_report(code, reported):
    done = run_child(code)
    assert done.returncode == -signal.SIGABRT, done.stderr
    for text in reported:
        assert text in done.stderr


CLEAN = {
    "pipeline": """
        import asyncio
        from korvex.application import Indexer, PipelineBuilder
        from korvex.application.agents import RAGAgentBuilder
        from korvex.application.stages import GeneratorStage, RerankerStage, RetrieverStage
        from korvex.domain.entities import Document, Query
        from korvex.infrastructure.chunkers import TextChunker
        from korvex.infrastructure.prompts import InMemoryPromptRegistry
        from korvex.infrastructure.rerankers.noop_reranker import NoOpReranker
        from korvex.infrastructure.retrievers import VectorRetriever
        from korvex.infrastructure.vector_stores import InMemoryVectorStore
        from toy_adapters import ExtractiveLLM, WordEmbedder

        async def main():
            embedder, store = WordEmbedder(), InMemoryVectorStore()
            await Indexer(embedder, store, chunker=TextChunker(chunk_size=200)).index_many(
                [Document(id="d", content="The ferry leaves every hour.")])
            graph = (PipelineBuilder()
                     .add_stage(RetrieverStage(VectorRetriever(embedder, store)), "retrieve")
                     .add_stage(RerankerStage(NoOpReranker()), "rerank")
                     .add_stage(GeneratorStage(ExtractiveLLM(), InMemoryPromptRegistry()), "generate")
                     .build())
            agent = RAGAgentBuilder().name("a").prompt("default-rag").pipeline(graph).build()
            print((await agent.ainvoke(Query(text="How often does the ferry leave?"))).output)

        asyncio.run(main())
        """,
    # The error is kept by the node's own function: a cycle through the finished coroutine.
    "error kept by a node": """
        import asyncio
        from korvex.application.graph.node import node
        boom = ValueError("boom")

        async def fail(state):
            raise boom

        try:
            asyncio.run(node(fail).run(None))
        except ValueError:
            print("raised")
        """,
    # A factory whose module holds the registry: a cycle through the registry's table.
    "factory refers to its registry": """
        from korvex.shared.registry import AdapterRegistry
        from korvex.infrastructure.vector_stores import InMemoryVectorStore
        STORE = InMemoryVectorStore()
        AdapterRegistry.vector_store().register("shared", lambda **options: STORE)
        print(AdapterRegistry.vector_store().create("shared") is STORE)
        """,
    "single-instance manager": """
        from korvex.infrastructure.vector_stores.milvus import _MilvusClientManager
        print(_MilvusClientManager() is _MilvusClientManager())
        """,
}


@pytest.mark.parametrize("code", CLEAN.values(), ids=CLEAN.keys())
def test_a_run_that_leaks_nothing_exits_clean(code):
    done = run_child(code)
    assert done.returncode == 0, done.stderr
    assert "nanobind" not in done.stderr
    assert done.stdout.strip()


@pytest.mark.parametrize("use, message", [
    ("korvex.infrastructure.prompts.InMemoryPromptRegistry()",
     "korvex is gone: the interpreter is finalising"),
    ("korvex.domain.entities.Chunk(id='c', content='x', document_id='d')",
     "the defaults of korvex.domain.entities.chunk.Chunk are gone: the interpreter is finalising"),
    ("korvex.shared.registry.AdapterRegistry.llm()",
     "the registries are gone: the interpreter is finalising"),
], ids=["prompt registry", "record default", "registry"])
def test_korvex_used_after_its_release_raises(use, message):
    # An exit function registered before korvex loads runs after korvex has let go of its
    # references.
    done = run_child(f"""
        import atexit

        def late():
            try:
                {use}
            except RuntimeError as e:
                print("late:", e)

        atexit.register(late)
        import korvex.domain.entities, korvex.infrastructure.prompts, korvex.shared.registry
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"late: {message}"
