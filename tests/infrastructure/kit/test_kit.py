"""The adapter kit: the call layer, the one failure conversion, redaction, the client pool and
what the one-line adapter declaration gives every adapter (GC, registry, __all__)."""

import asyncio
import gc
import weakref

import pytest

import korvex._testing_domain as probe
import korvex._testing_kit as kit
from korvex.domain.entities.chunk import Chunk
from korvex.shared.errors import RerankError, VectorStoreError
from korvex.shared.result import Err, Ok


class Target:
    def method(self, *args, **kwargs):
        return len(args), kwargs


def test_call_layer_passes_every_arity_and_keyword():
    got = kit.calls(lambda *a, **kw: (a, kw), Target())
    assert got == [
        ((), {}),
        ((1,), {}),
        ((1,) * 10, {}),
        ((), {"x": 1}),
        ((1,), {"y": 2.5, "z": "three"}),
        (("text", 7, True), {"flag": False}),
        (9, {"k": 1}),
    ]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize(
    "top_k,expected",
    [(None, 5), (0, 0), (3, 3), (9, 5), (-1, 4), (-5, 0), (-9, 0), (True, 1), (Index(2), 2),
     (10**30, 5), (-(10**30), 0)],
)
def test_top_k_count_is_a_python_slice(top_k, expected):
    assert kit.top_k_count(top_k, 5) == expected == len(list(range(5))[:top_k])


def test_top_k_count_refuses_what_a_slice_refuses():
    with pytest.raises(TypeError, match="^slice indices must be integers or None or have an "
                                        "__index__ method$"):
        kit.top_k_count(2.0, 5)


def test_top_k_count_never_hides_an_index_error():
    with pytest.raises(ZeroDivisionError, match="from __index__"):
        kit.top_k_count(Index(ZeroDivisionError("from __index__")), 5)


# --- failure conversion ----------------------------------------------------------------------


async def ready(value):
    return value


async def failing(exc):
    await asyncio.sleep(0)
    raise exc


def test_attempt_gives_value_or_port_err(run):
    assert run(kit.attempt_await(ready(5))) == Ok(5)
    r = run(kit.attempt_await(failing(LookupError("row 3 missing"))))
    assert type(r) is Err and type(r.error) is VectorStoreError
    assert str(r.error) == "row 3 missing"


@pytest.mark.parametrize("exc", [asyncio.CancelledError(), KeyboardInterrupt(), SystemExit(3)],
                         ids=["cancelled", "interrupt", "exit"])
def test_attempt_lets_base_exceptions_pass(run, exc):
    with pytest.raises(type(exc)):
        run(kit.attempt_await(failing(exc)))


def test_cancelling_an_attempt_cancels_the_awaited_call(run):
    async def body():
        started = asyncio.Event()

        async def slow():
            started.set()
            await asyncio.sleep(10)

        task = asyncio.ensure_future(kit.attempt_await(slow()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(body())


@pytest.mark.parametrize(
    "kind,text,captured",
    [
        ("bad_alloc", "", "MemoryError"),
        ("out_of_range", "index 9 is out of range", "IndexError"),
        ("runtime", "the database went away", "RuntimeError"),
        ("value_error", "bad value", "ValueError"),
        ("python", "'missing'", "KeyError"),
    ],
)
def test_cpp_exceptions_become_err_like_python_ones(run, kind, text, captured):
    err, name = run(kit.attempt_cpp(kind))
    assert type(err) is Err and type(err.error) is VectorStoreError
    assert (str(err.error), name) == (text, captured)


@pytest.mark.parametrize("kind,exc", [("cancel", asyncio.CancelledError), ("exit", SystemExit)])
def test_cpp_raised_base_exceptions_pass(run, kind, exc):
    with pytest.raises(exc):
        run(kit.attempt_cpp(kind))


def test_a_call_that_raises_before_its_awaitable_is_err(run):
    def refuses():
        raise ValueError("bad option")

    r = run(kit.attempt_call(refuses))
    assert type(r.error) is RerankError and str(r.error) == "bad option"
    assert run(kit.attempt_call(lambda: ready("fine"))) == Ok("fine")


# --- redaction and the client pool -----------------------------------------------------------


@pytest.mark.parametrize(
    "text,secrets,expected",
    [
        ("connect postgresql://bob:hunter2@db:5432/x failed", [],
         "connect postgresql://bob:***@db:5432/x failed"),
        ("header Authorization: Bearer abc.def-ghi rejected", [],
         "header Authorization: Bearer *** rejected"),
        ("bad api_key=sk-123, retry", [], "bad api_key=***, retry"),
        ("{'token': 'tk-9', 'n': 1}", [], "{'token': '***', 'n': 1}"),
        ('password: "p w"', [], 'password: "***"'),
        ("Incorrect API key provided: sk-live-abcdef.", ["sk-live-abcdef"],
         "Incorrect API key provided: ***."),
        ("short key abc stays", ["abc"], "short key abc stays"),
        ("KeyError: 'tokens' and monkey=1 are no credentials", [],
         "KeyError: 'tokens' and monkey=1 are no credentials"),
        ("", ["secret-value"], ""),
    ],
    ids=["url", "bearer", "key=", "dict", "quoted", "literal", "short-literal", "look-alikes",
         "empty"],
)
def test_redact(text, secrets, expected):
    assert kit.redact(text, secrets) == expected


def test_masked_repr():
    assert kit.masked_repr("bob", "sk-1") == "Client(user='bob', api_key='***')"
    assert kit.masked_repr("bob", None) == "Client(user='bob', api_key=None)"


def test_pool_shares_one_client_per_endpoint_and_credential():
    kit.pool_clear()
    made = []

    def make():
        made.append(object())
        return made[-1]

    a = kit.pooled("svc", "http://127.0.0.1:1", "k1", make)
    assert kit.pooled("svc", "http://127.0.0.1:1", "k1", make) is a
    b = kit.pooled("svc", "http://127.0.0.1:1", "k2", make)
    c = kit.pooled("other", "http://127.0.0.1:1", "k1", make)
    assert len({id(a), id(b), id(c)}) == 3 and len(made) == 3
    assert kit.pool_size() == 3
    kit.pool_clear()
    assert kit.pool_size() == 0


def test_pool_build_failure_stores_nothing_and_reentry_works():
    kit.pool_clear()

    def broken():
        raise OSError("no route")

    with pytest.raises(OSError):
        kit.pooled("svc", "e", "", broken)
    assert kit.pool_size() == 0
    # a client whose construction itself uses the pool does not deadlock
    inner = kit.pooled("svc", "e", "", lambda: kit.pooled("dep", "e", "", object))
    assert kit.pool_size() == 2 and kit.pooled("svc", "e", "", object) is inner
    kit.pool_clear()


def test_pool_lock_is_waited_for_without_the_gil():
    import threading

    kit.pool_clear()
    results = []

    def worker(i):
        results.append(kit.pooled("svc", "shared", "", object))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len({id(r) for r in results}) == 1 and len(results) == 8
    kit.pool_clear()


# --- what the adapter declaration gives ------------------------------------------------------


class Marker:
    pass


def collected(make_cycle):
    """True when a cycle through the adapter made by make_cycle(marker) is collected."""
    marker = Marker()
    ref = weakref.ref(marker)
    make_cycle(marker)
    del marker
    gc.collect()
    return ref() is None


def test_in_memory_store_cycles_are_collected(run):
    from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

    def cycle(marker):
        store = InMemoryVectorStore()
        marker.store = store
        c = Chunk(id="a", content="x", document_id="d", metadata={"m": marker})
        run(store.aadd_chunks([c], [[1.0]]))

    assert collected(cycle)


def test_cross_encoder_cycles_are_collected():
    from korvex.infrastructure.rerankers.cross_encoder import CrossEncoderReranker

    def cycle(marker):
        marker.reranker = CrossEncoderReranker(model_name=marker)

    assert collected(cycle)


@pytest.mark.parametrize(
    "module,name,registry,registered",
    [
        ("korvex.infrastructure.vector_stores.in_memory", "InMemoryVectorStore", "vector_store",
         "in-memory"),
        ("korvex.infrastructure.rerankers.noop_reranker", "NoOpReranker", "reranker", "noop"),
        ("korvex.infrastructure.rerankers.cross_encoder", "CrossEncoderReranker", "reranker",
         "cross-encoder"),
        ("korvex.infrastructure.chunkers.text_chunker", "TextChunker", "chunker", "text"),
        ("korvex.infrastructure.retrievers.vector_retriever", "VectorRetriever", None, None),
        ("korvex.infrastructure.llm_providers.fallback", "FallbackChain", None, None),
    ],
)
def test_declaration_registers_and_exports(module, name, registry, registered):
    import importlib

    from korvex.shared.registry import AdapterRegistry

    mod = importlib.import_module(module)
    assert mod.__all__ == [name]
    cls = getattr(mod, name)
    assert cls.__abstractmethods__ == frozenset()
    if registry is None:
        assert name not in [getattr(r, "__name__", None)
                            for reg in (AdapterRegistry.llm(), AdapterRegistry.retriever())
                            for r in reg._factories.values()]
        return
    reg = getattr(AdapterRegistry, registry)()
    assert registered in reg.names()
    assert type(reg.create(registered)) is cls


class _Provider:
    async def ainvoke(self, messages, **options):
        return Ok(messages[-1]["content"])


class _Embedder:
    async def embed_query(self, text):
        return Ok([1.0])


class _Store:
    async def asimilarity_search(self, embedding, top_k=20, metadata_filter=None):
        return Ok(["hit", top_k])


async def _async_override(self, *args, **kwargs):
    return Ok("override")


def _sync_override(self, document):
    return Ok("override")


def _chunker_case():
    from korvex.domain.entities.document import Document
    from korvex.infrastructure.chunkers.text_chunker import TextChunker

    return (TextChunker, "chunk", _sync_override, lambda cls: cls(chunk_size=2),
            lambda adapter, run: probe.chunk(adapter, Document("d", "abc")),
            lambda got: [c.content for c in got.value] == ["ab", "c"])


def _retriever_case():
    from korvex.infrastructure.retrievers.vector_retriever import VectorRetriever

    return (VectorRetriever, "aretrieve", _async_override,
            lambda cls: cls(_Embedder(), _Store()),
            lambda adapter, run: run(probe.retrieve(adapter, "q", top_k=3)),
            lambda got: got == Ok(["hit", 3]))


def _fallback_case():
    from korvex.infrastructure.llm_providers.fallback import FallbackChain

    return (FallbackChain, "ainvoke", _async_override, lambda cls: cls([_Provider()]),
            lambda adapter, run: run(probe.ainvoke(adapter, [{"content": "hi"}])),
            lambda got: got == Ok("hi"))


@pytest.mark.parametrize("case", [_chunker_case, _retriever_case, _fallback_case],
                         ids=["text-chunker", "vector-retriever", "fallback-chain"])
def test_a_python_subclass_of_a_declared_adapter_is_reached_from_cpp(run, case):
    """A C++ caller of the port reaches a Python subclass's override, and the adapter's own body
    when the subclass has none."""
    cls, op, override, make, call_from_cpp, is_own_answer = case()
    assert is_own_answer(call_from_cpp(make(cls), run))
    assert is_own_answer(call_from_cpp(make(type("Plain", (cls,), {})), run))
    assert call_from_cpp(make(type("Mine", (cls,), {op: override})), run) == Ok("override")


def _stage(name):
    import korvex.application.stages as stages

    return lambda marker: getattr(stages, name)(marker)


@pytest.mark.parametrize(
    "make",
    [
        lambda m: __import__("korvex.infrastructure.llm_providers.hf_pipeline", fromlist=["x"])
        .HuggingFacePipelineProvider(model_name=m),
        lambda m: __import__("korvex.infrastructure.llm_providers.llama_cpp", fromlist=["x"])
        .LlamaCppProvider(model_path=m),
        lambda m: __import__("korvex.infrastructure.embedders.sentence_transformer",
                             fromlist=["x"]).SentenceTransformerEmbedder(model_name=m),
        _stage("RetrieverStage"),
        _stage("PromptLoaderStage"),
        lambda m: __import__("korvex.infrastructure.retrievers.vector_retriever", fromlist=["x"])
        .VectorRetriever(m, m),
        lambda m: __import__("korvex.infrastructure.llm_providers.hf_pipeline", fromlist=["x"])
        .HuggingFacePipelineProvider(model_name="m", model_kwargs={"held": m}),
        lambda m: __import__("korvex.infrastructure.llm_providers.llama_cpp", fromlist=["x"])
        .LlamaCppProvider(model_path="m", extra=m),
    ],
    ids=["hf-pipeline", "llama-cpp", "sentence-transformer", "retriever-stage",
         "prompt-loader-stage", "vector-retriever", "hf-pipeline-options", "llama-cpp-options"],
)
def test_cycles_through_native_classes_are_collected(make):
    def cycle(marker):
        marker.held = make(marker)

    assert collected(cycle)
