import abc
import asyncio
import inspect
import types
import typing

import pytest

import korvex._testing_domain as probe
from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.document import Document
from korvex.domain.entities.query import MetadataFilter
from korvex.domain.interfaces.chunker import BaseChunker
from korvex.domain.interfaces.embedder import BaseEmbedder
from korvex.domain.interfaces.graph import BaseCheckpointer, BaseNode, BaseRouter
from korvex.domain.interfaces.llm import BaseLLMProvider
from korvex.domain.interfaces.prompt_registry import BasePromptRegistry
from korvex.domain.interfaces.reranker import BaseReranker
from korvex.domain.interfaces.retriever import BaseRetriever
from korvex.domain.interfaces.vector_store import VectorStoreAdapter

PORTS = [
    (BaseNode, ["run"]),
    (BaseRouter, ["route"]),
    (BaseLLMProvider, ["ainvoke", "astream"]),
    (BaseEmbedder, ["embed_query", "embed_documents"]),
    (VectorStoreAdapter, ["asimilarity_search", "aadd_chunks", "adelete"]),
    (BaseRetriever, ["aretrieve"]),
    (BaseReranker, ["arerank"]),
    (BaseChunker, ["chunk"]),
]
PORT_IDS = [p.__name__ for p, _ in PORTS]


def abc_error(name, methods):
    """The interpreter's own message for an abc.ABC named `name` missing `methods`."""
    namespace = {m: abc.abstractmethod(lambda self: None) for m in methods}
    twin = abc.ABCMeta(name, (abc.ABC,), namespace)
    with pytest.raises(TypeError) as raised:
        twin()
    return str(raised.value)


def subclass(port, implemented, name="Impl"):
    """A Python subclass of `port` implementing the operations `implemented`."""

    async def op(self, *args, **kwargs):
        return args, kwargs

    return type(name, (port,), {m: op for m in implemented})


# ---- abstract checks


@pytest.mark.parametrize("port, ops", PORTS, ids=PORT_IDS)
def test_a_port_itself_cannot_be_instantiated(port, ops):
    with pytest.raises(TypeError) as raised:
        port()
    assert str(raised.value) == abc_error(port.__name__, ops)
    assert port.__abstractmethods__ == frozenset(ops)
    assert inspect.isabstract(port)


@pytest.mark.parametrize("port, ops", PORTS, ids=PORT_IDS)
def test_a_subclass_missing_any_operation_cannot_be_instantiated(port, ops):
    for missing in ops:
        partial = subclass(port, [op for op in ops if op != missing], "Partial")
        with pytest.raises(TypeError) as raised:
            partial()
        assert str(raised.value) == abc_error("Partial", [missing])
        assert partial.__abstractmethods__ == frozenset([missing])
        assert inspect.isabstract(partial)
    empty = subclass(port, [], "Empty")
    with pytest.raises(TypeError) as raised:
        empty()
    assert str(raised.value) == abc_error("Empty", ops)


@pytest.mark.parametrize("port, ops", PORTS, ids=PORT_IDS)
def test_a_complete_subclass_is_concrete(port, ops):
    impl = subclass(port, ops)
    assert impl.__abstractmethods__ == frozenset()
    assert not inspect.isabstract(impl)
    assert isinstance(impl(), port)
    # A grandchild of a complete class stays complete.
    assert subclass(impl, []).__abstractmethods__ == frozenset()


def test_python_abstract_methods_in_between_are_honoured():
    class Middle(BaseNode):
        async def run(self, state):
            return state

        @abc.abstractmethod
        def extra(self): ...

    with pytest.raises(TypeError) as raised:
        Middle()
    assert str(raised.value) == abc_error("Middle", ["extra"])

    class Leaf(Middle):
        def extra(self):
            return 1

    assert Leaf().extra() == 1

    class Reopened(Leaf):
        run = abc.abstractmethod(Leaf.run)

    assert Reopened.__abstractmethods__ == frozenset(["run"])

    class Removed(BaseNode):
        run = None  # as with abc: no longer abstract, and not callable either

    assert Removed.__abstractmethods__ == frozenset()


class _Twin(abc.ABC):
    """What the interpreter says for the same mistakes made with a plain abc.ABC."""


def _twin_error(make):
    with pytest.raises(TypeError) as raised:
        make()
    return str(raised.value)


def test_construction_arguments_follow_object_rules():
    class NoInit(BaseNode):
        async def run(self, state):
            return state

    class SuperWithArgs(NoInit):
        def __init__(self, x):
            super().__init__(x)

    class TwinNoInit(_Twin):
        pass

    class TwinSuperWithArgs(_Twin):
        def __init__(self, x):
            super().__init__(x)

    assert str(pytest.raises(TypeError, BaseNode, 1).value) == "BaseNode() takes no arguments"
    assert str(pytest.raises(TypeError, NoInit, 1).value) == "NoInit() takes no arguments"
    assert str(pytest.raises(TypeError, NoInit, x=1).value) == "NoInit() takes no arguments"
    assert str(pytest.raises(TypeError, SuperWithArgs, 1).value) == _twin_error(
        lambda: TwinSuperWithArgs(1)
    )
    assert _twin_error(lambda: TwinNoInit(1)) == "TwinNoInit() takes no arguments"


def test_new_refuses_a_class_outside_the_port():
    class Router(BaseRouter):
        async def route(self, state):
            return "k"

    for cls in (int, Router):
        with pytest.raises(TypeError) as raised:
            BaseNode.__new__(cls)
        name = cls.__name__
        assert str(raised.value) == f"BaseNode.__new__({name}): {name} is not a subtype of BaseNode"
    with pytest.raises(TypeError) as raised:
        BaseNode.__new__(5)
    assert str(raised.value) == "BaseNode.__new__(X): X is not a type object (int)"


def test_instances_are_released_after_a_cpp_call(run):
    import gc
    import weakref

    class Node(BaseNode):
        async def run(self, state):
            state.append(self)
            return state

    node = Node()
    ref = weakref.ref(node)
    assert run(probe.run_node(node, []))[0] is node
    del node
    gc.collect()
    assert ref() is None


def test_a_subclass_init_need_not_call_super_init():
    class Node(BaseNode):
        def __init__(self, label):
            self.label = label

        async def run(self, state):
            return (self.label, state)

    node = Node("n")
    assert asyncio.run(probe.run_node(node, 1)) == ("n", 1)


def test_a_subclass_new_may_take_arguments():
    class Node(BaseNode):
        def __new__(cls, label):
            self = super().__new__(cls)
            self.label = label
            return self

        async def run(self, state):
            return self.label

    assert asyncio.run(probe.run_node(Node("made"), None)) == "made"


# ---- generic ports


@pytest.mark.parametrize("port", [BaseNode, BaseRouter])
def test_graph_ports_are_generic_over_the_state(port):
    from korvex.domain.interfaces.graph import S

    class State:
        pass

    alias = port[State]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is port and alias.__args__ == (State,)
    assert port[S].__parameters__ == (S,) and port.__parameters__ == (S,)
    assert isinstance(S, typing.TypeVar) and S.__name__ == "S"

    class Impl(port[State]):
        async def run(self, state):
            return state

        async def route(self, state):
            return "k"

    assert Impl.__bases__ == (port,) and Impl.__orig_bases__ == (port[State],)
    assert isinstance(Impl(), port)


@pytest.mark.parametrize("port", [BaseNode, BaseRouter])
def test_subclasses_are_generic_only_in_what_their_bases_name(port):
    from korvex.domain.interfaces.graph import S

    T = typing.TypeVar("T")

    class Plain(port):
        pass

    class Bound(port[int]):
        pass

    class Open(port[S]):
        pass

    class Renamed(Open[T]):
        pass

    class Child(Bound):
        pass

    assert port.__parameters__ == (S,)
    assert [c.__parameters__ for c in (Plain, Bound, Open, Renamed, Child)] == [(), (), (S,), (T,), ()]
    assert not hasattr(type("R", (BaseRetriever,), {}), "__parameters__")


# ---- Python subclasses reached from Python and from C++


class StateObj:
    pass


def _calls():
    """(port, implementation namespace, call from Python, call from C++, expected)."""
    state = StateObj()
    chunks = [Chunk("a", "x", "d")]
    flt = MetadataFilter(must={"k": 1})

    async def ret(*values):
        return ("result", values)

    return [
        (
            "node",
            BaseNode,
            {"run": lambda self, state: ret("ran", state)},
            lambda o: o.run(state),
            lambda o: probe.run_node(o, state),
            ("result", ("ran", state)),
        ),
        (
            "router",
            BaseRouter,
            {"route": lambda self, state: ret(state)},
            lambda o: o.route(state),
            lambda o: probe.route(o, state),
            ("result", (state,)),
        ),
        (
            "llm",
            BaseLLMProvider,
            {
                "ainvoke": lambda self, messages, **kw: ret(messages, kw),
                "astream": lambda self, messages, **kw: None,
            },
            lambda o: o.ainvoke([{"role": "user", "content": "hi"}], temperature=0),
            lambda o: probe.ainvoke(o, [{"role": "user", "content": "hi"}], temperature=0),
            ("result", ([{"role": "user", "content": "hi"}], {"temperature": 0})),
        ),
        (
            "embed_query",
            BaseEmbedder,
            {
                "embed_query": lambda self, text: ret(text),
                "embed_documents": lambda self, texts: ret(texts),
            },
            lambda o: o.embed_query("q"),
            lambda o: probe.embed_query(o, "q"),
            ("result", ("q",)),
        ),
        (
            "embed_documents",
            BaseEmbedder,
            {
                "embed_query": lambda self, text: ret(text),
                "embed_documents": lambda self, texts: ret(texts),
            },
            lambda o: o.embed_documents(["a", "b"]),
            lambda o: probe.embed_documents(o, ["a", "b"]),
            ("result", (["a", "b"],)),
        ),
        (
            "similarity_search",
            VectorStoreAdapter,
            {
                # keyword-only: the library's callers pass the search's arguments by name
                "asimilarity_search": lambda self, *, embedding, top_k, metadata_filter: ret(
                    embedding, top_k, metadata_filter
                ),
                "aadd_chunks": lambda self, chunks, embeddings: ret(chunks, embeddings),
                "adelete": lambda self, ids: ret(ids),
            },
            lambda o: o.asimilarity_search(embedding=[0.5], top_k=3, metadata_filter=flt),
            lambda o: probe.similarity_search(o, [0.5], 3, flt),
            ("result", ([0.5], 3, flt)),
        ),
        (
            "add_chunks",
            VectorStoreAdapter,
            {
                "asimilarity_search": lambda self, **kw: ret(),
                "aadd_chunks": lambda self, chunks, embeddings: ret(chunks, embeddings),
                "adelete": lambda self, ids: ret(ids),
            },
            lambda o: o.aadd_chunks(chunks, [[1.0]]),
            lambda o: probe.add_chunks(o, chunks, [[1.0]]),
            ("result", (chunks, [[1.0]])),
        ),
        (
            "delete",
            VectorStoreAdapter,
            {
                "asimilarity_search": lambda self, **kw: ret(),
                "aadd_chunks": lambda self, chunks, embeddings: ret(),
                "adelete": lambda self, ids: ret(ids),
            },
            lambda o: o.adelete(["a"]),
            lambda o: probe.delete(o, ["a"]),
            ("result", (["a"],)),
        ),
        (
            "retriever",
            BaseRetriever,
            {
                "aretrieve": lambda self, *, query, top_k, metadata_filter: ret(
                    query, top_k, metadata_filter
                )
            },
            lambda o: o.aretrieve(query="q", top_k=4, metadata_filter=None),
            lambda o: probe.retrieve(o, "q", 4, None),
            ("result", ("q", 4, None)),
        ),
        (
            "reranker",
            BaseReranker,
            {
                "arerank": lambda self, *, query, chunks, top_n, score_threshold: ret(
                    query, chunks, top_n, score_threshold
                )
            },
            lambda o: o.arerank(query="q", chunks=chunks, top_n=1, score_threshold=0.5),
            lambda o: probe.rerank(o, "q", chunks, 1, 0.5),
            ("result", ("q", chunks, 1, 0.5)),
        ),
    ]


CALLS = _calls()


@pytest.mark.parametrize(
    "port, namespace, from_python, from_cpp, expected",
    [c[1:] for c in CALLS],
    ids=[c[0] for c in CALLS],
)
def test_a_python_subclass_is_awaited_from_python_and_from_cpp(
    run, port, namespace, from_python, from_cpp, expected
):
    impl = type("Impl", (port,), dict(namespace))()
    assert run(from_python(impl)) == expected
    assert run(from_cpp(impl)) == expected


def test_cpp_hands_the_state_object_itself_and_takes_what_run_returns(run):
    given, returned = StateObj(), StateObj()
    seen = []

    class Node(BaseNode):
        async def run(self, state):
            seen.append(state)
            return returned

    assert run(probe.run_node(Node(), given)) is returned
    assert seen[0] is given


def test_a_stream_of_a_python_subclass_is_iterated_from_cpp(run):
    class Provider(BaseLLMProvider):
        async def ainvoke(self, messages, **kwargs):
            return "whole"

        async def astream(self, messages, **kwargs):
            for piece in messages[-1]["content"].split():
                yield piece
            yield str(kwargs)

    assert run(probe.collect_stream(Provider(), [{"content": "a b"}], n=1)) == [
        "a",
        "b",
        "{'n': 1}",
    ]


def test_a_chunker_subclass_is_called_synchronously():
    class Chunker(BaseChunker):
        def chunk(self, document):
            return [Chunk("c", document.content, document.id)]

    doc = Document("d", "text")
    assert probe.chunk(Chunker(), doc) == Chunker().chunk(doc) == [Chunk("c", "text", "d")]


def test_an_exception_of_an_override_reaches_the_cpp_caller_unchanged(run):
    error = KeyError("boom")

    class Failing(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            raise error

    with pytest.raises(KeyError) as raised:
        run(probe.retrieve(Failing(), "q"))
    assert raised.value is error


def test_a_non_async_override_fails_when_cpp_awaits_it(run):
    class Plain(BaseNode):
        def run(self, state):
            return state

    assert Plain().run(1) == 1
    with pytest.raises(TypeError):
        run(probe.run_node(Plain(), 1))


def test_an_override_patched_in_later_is_seen_from_cpp(run):
    class Node(BaseNode):
        async def run(self, state):
            return "first"

    node = Node()
    assert run(probe.run_node(node, None)) == "first"

    async def second(self, state):
        return "second"

    Node.run = second
    assert run(probe.run_node(node, None)) == "second"


# ---- the ports' own bodies through super()


def test_the_declared_async_bodies_give_nothing(run):
    async def check(port, op, *args, **kwargs):
        async def body(self, *a, **kw):
            return await getattr(super(cls, self), op)(*a, **kw)

        namespace = {o: body for o in port.__abstractmethods__}
        if port is BaseLLMProvider:
            namespace["astream"] = lambda self, messages, **kw: None
        cls = type("Impl", (port,), namespace)
        return await getattr(cls(), op)(*args, **kwargs)

    cases = [
        (BaseNode, "run", 1),
        (BaseRouter, "route", 1),
        (BaseLLMProvider, "ainvoke", []),
        (BaseEmbedder, "embed_query", "q"),
        (BaseEmbedder, "embed_documents", ["q"]),
        (VectorStoreAdapter, "asimilarity_search", [0.1]),
        (VectorStoreAdapter, "aadd_chunks", [], []),
        (VectorStoreAdapter, "adelete", []),
        (BaseRetriever, "aretrieve", "q"),
        (BaseReranker, "arerank", "q", [], 3),
    ]
    for port, op, *args in cases:
        assert run(check(port, op, *args)) is None, (port, op)


def test_super_reaches_the_port_body_once_from_cpp(run):
    calls = []

    class Node(BaseNode):
        async def run(self, state):
            calls.append(state)
            return await super().run(state)

    assert run(probe.run_node(Node(), "s")) is None
    assert calls == ["s"]


def test_the_declared_sync_and_stream_bodies(run):
    class Chunker(BaseChunker):
        def chunk(self, document):
            return super().chunk(document)

    assert Chunker().chunk(Document("d", "t")) is None

    class Provider(BaseLLMProvider):
        async def ainvoke(self, messages, **kwargs):
            return None

        def astream(self, messages, **kwargs):
            return super().astream(messages, **kwargs)

    async def drain(stream):
        return [piece async for piece in stream]

    assert run(drain(Provider().astream([]))) == []
    assert run(probe.collect_stream(Provider(), [])) == []


@pytest.mark.parametrize(
    "op, signature",
    [
        (BaseNode.run, "(self, state)"),
        (BaseRouter.route, "(self, state)"),
        (BaseLLMProvider.ainvoke, "(self, messages, **kwargs)"),
        (BaseLLMProvider.astream, "(self, messages, **kwargs)"),
        (BaseEmbedder.embed_query, "(self, text)"),
        (BaseEmbedder.embed_documents, "(self, texts)"),
        (VectorStoreAdapter.asimilarity_search, "(self, embedding, top_k=20, metadata_filter=None)"),
        (VectorStoreAdapter.aadd_chunks, "(self, chunks, embeddings)"),
        (VectorStoreAdapter.adelete, "(self, ids)"),
        (BaseRetriever.aretrieve, "(self, query, top_k=20, metadata_filter=None)"),
        (BaseReranker.arerank, "(self, query, chunks, top_n, score_threshold=0.0)"),
        (BaseChunker.chunk, "(self, document)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_operation_parameters(op, signature):
    assert str(inspect.signature(op)) == signature


def test_a_call_without_a_required_argument_is_refused():
    class Reranker(BaseReranker):
        async def arerank(self, query, chunks, top_n, score_threshold=0.0):
            return await super().arerank(query, chunks, top_n, score_threshold)

    with pytest.raises(TypeError):
        BaseReranker.arerank(Reranker(), "q", [])


@pytest.mark.parametrize(
    "op, doc",
    [
        (BaseLLMProvider.ainvoke, "Generate a completion. Returns Ok(text) or Err(GenerationError)."),
        (BaseLLMProvider.astream, "Stream tokens. Yields str chunks until exhausted."),
        (BaseEmbedder.embed_query, "Embed a single query string."),
        (BaseEmbedder.embed_documents, "Embed a batch of document strings."),
        (
            VectorStoreAdapter.asimilarity_search,
            "Return up to top_k chunks closest to the query embedding.",
        ),
        (
            VectorStoreAdapter.aadd_chunks,
            "Upsert chunks with pre-computed embeddings. Returns stored IDs.",
        ),
        (VectorStoreAdapter.adelete, "Remove chunks by ID."),
        (BaseRetriever.aretrieve, "Return up to top_k chunks relevant to query."),
        (
            BaseReranker.arerank,
            "Return up to top_n chunks, filtered by score_threshold, best-first.",
        ),
        (BaseChunker.chunk, "Split document into chunks synchronously."),
    ],
    ids=lambda v: getattr(v, "__qualname__", None),
)
def test_operation_docs(op, doc):
    assert op.__doc__ == doc


@pytest.mark.parametrize(
    "port, doc",
    [
        (BaseNode, "One transform step in a state graph.\n\nDoes NOT traverse, route, or own infra."),
        (
            BaseRouter,
            "Returns a routing key from the current state.\n\n"
            "SRP: map state to a string key. Does NOT traverse or execute nodes.",
        ),
        (
            BaseLLMProvider,
            "Contract for all LLM providers.\n\n"
            "SRP: generate text from a message list. Does NOT manage prompts or memory.\n"
            "Pattern: Strategy.",
        ),
        (
            BaseEmbedder,
            "Contract for all embedding providers.\n\n"
            "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
            "Pattern: Strategy.",
        ),
        (
            VectorStoreAdapter,
            "Contract for all vector stores.\n\n"
            "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.\n"
            "Pattern: Adapter.",
        ),
        (
            BaseRetriever,
            "Contract for retrievers.\n\n"
            "SRP: retrieve ranked chunks for a query. May embed internally.\n"
            "Pattern: Strategy.",
        ),
        (
            BaseReranker,
            "Contract for reranking providers.\n\n"
            "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.\n"
            "Pattern: Strategy.",
        ),
        (
            BaseChunker,
            "Contract for text chunkers.\n\n"
            "SRP: split a Document into Chunks. Does NOT embed or store.\n"
            "Pattern: Strategy.",
        ),
        (
            BaseCheckpointer,
            "Persistence contract for resumable graph runs.\n\n"
            "SRP: put/get/delete serialised state for a thread. I/O is the only concern.",
        ),
        (
            BasePromptRegistry,
            "Contract for prompt registries.\n\n"
            "SRP: resolve a name to a PromptTemplate. Source is implementation detail.",
        ),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_port_docs(port, doc):
    assert port.__doc__ == doc


def test_async_operations_are_coroutine_functions():
    for port, ops in PORTS:
        for op in ops:
            if op in ("astream", "chunk"):
                continue
            assert asyncio.iscoroutinefunction(getattr(port, op)), (port, op)
    for op in ("aput", "aget", "adelete"):
        assert asyncio.iscoroutinefunction(getattr(BaseCheckpointer, op)), op


# ---- C++ adapters derived from the ports


ADAPTERS = [
    (probe.TupleNode, BaseNode, lambda o: o.run(7), lambda o: probe.run_node(o, 7), ("node", 7)),
    (probe.TextRouter, BaseRouter, lambda o: o.route(7), lambda o: probe.route(o, 7), "7"),
    (
        probe.EchoProvider,
        BaseLLMProvider,
        lambda o: o.ainvoke([{"content": "hi"}], t=1),
        lambda o: probe.ainvoke(o, [{"content": "hi"}], t=1),
        ("hi", {"t": 1}),
    ),
    (
        probe.LengthEmbedder,
        BaseEmbedder,
        lambda o: o.embed_documents(["ab", "c"]),
        lambda o: probe.embed_documents(o, ["ab", "c"]),
        [[2.0], [1.0]],
    ),
    (
        probe.EchoStore,
        VectorStoreAdapter,
        lambda o: o.asimilarity_search([1.0]),
        lambda o: probe.similarity_search(o, [1.0]),
        ([1.0], 20, None),
    ),
    (
        probe.EchoRetriever,
        BaseRetriever,
        lambda o: o.aretrieve("q"),
        lambda o: probe.retrieve(o, "q"),
        ("cpp", "q", 20, None),
    ),
    (
        probe.EchoReranker,
        BaseReranker,
        lambda o: o.arerank("q", [], 2),
        lambda o: probe.rerank(o, "q", [], 2),
        ("q", [], 2, 0.0),
    ),
]


@pytest.mark.parametrize(
    "cls, port, from_python, from_cpp, expected",
    ADAPTERS,
    ids=[a[0].__name__ for a in ADAPTERS],
)
def test_a_cpp_adapter_is_a_concrete_port(run, cls, port, from_python, from_cpp, expected):
    adapter = cls()
    assert isinstance(adapter, port)
    assert cls.__abstractmethods__ == frozenset()
    assert not inspect.isabstract(cls)
    assert run(from_python(adapter)) == expected
    assert run(from_cpp(adapter)) == expected


def test_a_cpp_chunker_and_stream(run):
    chunks = probe.chunk(probe.WordChunker(), Document("d", "one two"))
    assert chunks == probe.WordChunker().chunk(Document("d", "one two"))
    assert chunks == [Chunk("d-0", "one", "d"), Chunk("d-1", "two", "d")]
    assert run(probe.collect_stream(probe.EchoProvider(), [{"content": "a b c"}])) == [
        "a",
        "b",
        "c",
    ]


def test_a_final_adapter_cannot_be_subclassed():
    with pytest.raises(TypeError, match=r"^The type 'korvex._testing_domain.TupleNode' prohibits subclassing!$"):
        type("Sub", (probe.TupleNode,), {})


def test_a_python_subclass_of_a_cpp_adapter_with_a_trampoline(run):
    class Loud(probe.EchoRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            base = await super().aretrieve(query, top_k, metadata_filter)
            return ("py",) + base

    class Quiet(probe.EchoRetriever):
        pass

    assert Loud.__abstractmethods__ == frozenset() and Quiet.__abstractmethods__ == frozenset()
    loud = Loud()
    assert run(probe.retrieve(loud, "q", 1)) == ("py", "cpp", "q", 1, None)
    assert run(loud.aretrieve("q", 1)) == ("py", "cpp", "q", 1, None)
    assert run(probe.retrieve(Quiet(), "q", 1)) == ("cpp", "q", 1, None)


# ---- structural ports


class FullCheckpointer:
    async def aput(self, thread_id, state): ...
    async def aget(self, thread_id): ...
    async def adelete(self, thread_id): ...


class SyncGetCheckpointer:
    async def aput(self, thread_id, state): ...
    def aget(self, thread_id): ...
    async def adelete(self, thread_id): ...


class NoDeleteCheckpointer:
    async def aput(self, thread_id, state): ...
    async def aget(self, thread_id): ...


class FullRegistry:
    def get(self, name): ...
    def register(self, template): ...


class NoRegisterRegistry:
    def get(self, name): ...


@pytest.mark.parametrize(
    "protocol, obj, passes",
    [
        (BaseCheckpointer, FullCheckpointer(), True),
        (BaseCheckpointer, SyncGetCheckpointer(), True),
        (BaseCheckpointer, NoDeleteCheckpointer(), False),
        (BaseCheckpointer, FullRegistry(), False),
        (BasePromptRegistry, FullRegistry(), True),
        (BasePromptRegistry, NoRegisterRegistry(), False),
        (BasePromptRegistry, FullCheckpointer(), False),
    ],
    ids=["full", "sync-aget", "no-adelete", "registry", "registry-full", "no-register", "other"],
)
def test_structural_ports_are_tested_by_shape(protocol, obj, passes):
    assert isinstance(obj, protocol) is passes


@pytest.mark.parametrize("protocol", [BaseCheckpointer, BasePromptRegistry])
def test_structural_ports_are_protocols(protocol):
    assert issubclass(type(protocol), type(typing.Protocol))
    assert protocol._is_protocol and protocol._is_runtime_protocol
    with pytest.raises(TypeError, match=r"^Protocols cannot be instantiated$"):
        protocol()


def test_declared_checkpointer_operations_complete_with_nothing(run):
    class Named(BaseCheckpointer):
        pass

    cp = Named()
    assert isinstance(cp, BaseCheckpointer)
    assert run(cp.aput("t", object())) is None
    assert run(cp.aget("t")) is None
    assert run(cp.adelete(thread_id="t")) is None


@pytest.mark.parametrize(
    "op, signature, bound",
    [
        (BaseCheckpointer.aput, "(self, thread_id, state)", "(thread_id, state)"),
        (BaseCheckpointer.aget, "(self, thread_id)", "(thread_id)"),
        (BaseCheckpointer.adelete, "(self, thread_id)", "(thread_id)"),
        (BasePromptRegistry.get, "(self, name)", "(name)"),
        (BasePromptRegistry.register, "(self, template)", "(template)"),
    ],
    ids=["aput", "aget", "adelete", "get", "register"],
)
def test_structural_operations_show_their_parameters(op, signature, bound):
    protocol = BaseCheckpointer if op.__name__.startswith("a") else BasePromptRegistry
    instance = type("Named", (protocol,), {})()
    assert str(inspect.signature(op)) == signature
    assert str(inspect.signature(getattr(instance, op.__name__))) == bound


@pytest.mark.parametrize("name", ["aput", "aget", "adelete"])
def test_structural_async_operations_have_a_readable_name(name):
    op = getattr(BaseCheckpointer, name)
    assert op.__name__ == op.__qualname__ == name
    assert repr(op) == f"<async function {name}>"


def test_bound_port_operations_show_their_parameters():
    node = subclass(BaseNode, ["run"])()
    assert str(inspect.signature(BaseNode.run.__get__(node))) == "(state)"
    assert str(inspect.signature(BaseReranker.arerank.__get__(node))) == (
        "(query, chunks, top_n, score_threshold=0.0)"
    )
    assert str(inspect.signature(BaseNode)) == "(*args, **kwargs)"


def test_declared_registry_operations_return_nothing():
    class Named(BasePromptRegistry):
        pass

    registry = Named()
    assert isinstance(registry, BasePromptRegistry)
    assert registry.get("name") is None
    assert registry.register(template=None) is None


def test_an_object_with_route_is_not_a_router():
    class Lookalike:
        async def route(self, state):
            return "k"

    assert not isinstance(Lookalike(), BaseRouter)
    assert isinstance(probe.TextRouter(), BaseRouter)
