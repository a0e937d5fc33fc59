"""Native records against real dataclasses of the same definition, side by side."""

import copy
import dataclasses
import gc
import inspect
import pickle
import sys
import types
import weakref
from dataclasses import dataclass, field

import pytest

import korvex._testing_records as R
from child import in_child


# The reference definitions: the same names, fields, defaults and flags as the native probes.
class D:
    @dataclass
    class Probe:
        x: int
        items: list = field(default_factory=list)
        meta: dict = field(default_factory=dict)
        z: int = 3
        w: int = field(default=5, kw_only=True)

    @dataclass(frozen=True)
    class Frozen:
        a: int
        b: int
        c: int
        d: str = field(kw_only=True)
        e: bytearray = field(default_factory=bytearray, kw_only=True)

    @dataclass(frozen=True)
    class Empty:
        pass


# Qualnames match the native ones ("Probe.__init__() ..."), as for top-level dataclasses.
for _cls in (D.Probe, D.Frozen, D.Empty):
    _cls.__qualname__ = _cls.__name__
    for _fn in vars(_cls).values():
        if isinstance(_fn, types.FunctionType):
            _fn.__qualname__ = f"{_cls.__name__}.{_fn.__name__}"


def outcome(fn):
    try:
        return ("ok", repr(fn()))
    except Exception as exc:  # noqa: BLE001 - the outcome is the point
        return (type(exc), str(exc))


CALLS = [
    ("Probe", (), {}),
    ("Probe", (1,), {}),
    ("Probe", (1, [1], {"k": 2}, 4), {"w": 6}),
    ("Probe", (), {"x": 1, "w": 2, "z": 0}),
    ("Probe", (1, 2, 3, 4, 5), {}),
    ("Probe", (1, 2, 3, 4, 5), {"w": 1}),
    ("Probe", (1,), {"x": 2}),
    ("Probe", (1,), {"q": 2}),
    ("Probe", (1,), {"self": 2}),
    ("Probe", (1,), {"a'b": 2}),
    ("Probe", (1, 2, 3, 4, 5), {"q": 1}),
    ("Probe", (1, 2, 3, 4, 5), {"x": 1}),
    ("Frozen", (), {}),
    ("Frozen", (1,), {}),
    ("Frozen", (1, 2, 3), {}),
    ("Frozen", (1, 2, 3), {"d": "x"}),
    ("Frozen", (), {"c": 3, "b": 2, "a": 1, "d": "x", "e": b"e"}),
    ("Frozen", (1, 2, 3, 4), {}),
    ("Frozen", (1, 2, 3, 4), {"d": "x"}),
    ("Frozen", (1, 2, 3, 4), {"d": "x", "e": 1}),
    ("Frozen", (1,), {"d": "x"}),
    ("Empty", (), {}),
    ("Empty", (1,), {}),
    ("Empty", (1, 2), {}),
    ("Empty", (), {"a": 1}),
]


@pytest.mark.parametrize("name,args,kwargs", CALLS, ids=lambda v: repr(v))
def test_construction_matches_dataclass(name, args, kwargs):
    native = outcome(lambda: getattr(R, name)(*args, **kwargs))
    ref = outcome(lambda: getattr(D, name)(*args, **kwargs))
    assert native == ref


def test_non_string_keyword():
    with pytest.raises(TypeError) as exc:
        R.Probe(1, **{1: 2})
    assert str(exc.value) == "keywords must be strings"


def test_defaults_shared_and_factories_fresh():
    a, b = R.Probe(1), R.Probe(2)
    assert a.items == [] and a.meta == {} and a.z == 3 and a.w == 5
    assert a.items is not b.items and a.meta is not b.meta
    f, g = R.Frozen(1, 2, 3, d="x"), R.Frozen(1, 2, 3, d="x")
    assert type(f.e) is bytearray and f.e is not g.e
    given = [1]
    assert R.Probe(1, given).items is given  # held as given, no copy


def test_fields_read_and_write():
    p = R.Probe(1)
    p.x = 7
    del p.z
    with pytest.raises(AttributeError):
        p.z
    with pytest.raises(AttributeError):
        p.nope = 1  # slots: no per-instance dict
    p.z = 4
    assert p.field_values() == [7, [], {}, 4, 5]


@pytest.mark.parametrize(
    "make",
    [
        lambda ns: ns.Probe(1, [1, "s"], {"k": None}),
        lambda ns: ns.Frozen(1, 2, 3, d="it's"),
        lambda ns: ns.Empty(),
    ],
    ids=["Probe", "Frozen", "Empty"],
)
def test_repr_eq_hash_like_dataclass(make):
    n, r = make(R), make(D)
    assert repr(n) == repr(r)
    assert (n == make(R)) is (r == make(D)) is True
    if type(n).__hash__ is None:
        assert type(r).__hash__ is None
        with pytest.raises(TypeError, match=f"unhashable type: '{type(n).__name__}'"):
            hash(n)
    else:
        # bytearray fields are unhashable in both; the others hash like the field tuple
        assert outcome(lambda: hash(n)) == outcome(lambda: hash(r))


def test_frozen_hash_is_tuple_hash():
    for args in [(0, 1, 2), (-1, -2, 2**70), ("a", None, 2.5)]:
        f = R.Frozen(*args, d="x", e=b"")
        assert hash(f) == hash(args + ("x", b""))
    assert hash(R.Empty()) == hash(())
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(R.Frozen([], 1, 2, d="x", e=b""))


def test_equality_rules():
    p = R.Probe(1)
    assert p == R.Probe(1) and p != R.Probe(2)
    assert p.__eq__(D.Probe(1)) is NotImplemented and p != D.Probe(1)
    assert R.Probe.__eq__(p, 1) is NotImplemented
    nan = float("nan")
    assert R.Probe(nan) == R.Probe(nan)  # identity shortcut, as tuples compare
    assert R.Probe(float("nan")) != R.Probe(float("nan"))

    class Sub(R.Probe):
        pass

    assert Sub(1) != R.Probe(1) and R.Probe(1) != Sub(1) and Sub(1) == Sub(1)
    with pytest.raises(TypeError, match="'<' not supported"):
        R.Probe(1) < R.Probe(2)


@pytest.mark.parametrize("op", ["set", "del"])
@pytest.mark.parametrize("name", ["a", "d", "other"])
def test_frozen_refuses_writes_like_dataclass(op, name):
    def act(obj):
        if op == "set":
            setattr(obj, name, 9)
        else:
            delattr(obj, name)

    n, r = R.Frozen(1, 2, 3, d="x"), D.Frozen(1, 2, 3, d="x")
    assert outcome(lambda: act(n)) == outcome(lambda: act(r))
    with pytest.raises(dataclasses.FrozenInstanceError):
        act(n)


def test_frozen_bypass_with_object_setattr():
    f = R.Frozen(1, 2, 3, d="x")
    object.__setattr__(f, "a", 10)
    assert f.a == 10


def test_recursive_repr():
    n, r = R.Probe(1), D.Probe(1)
    n.items.append(n)
    n.meta["self"] = [n]
    r.items.append(r)
    r.meta["self"] = [r]
    assert repr(n) == repr(r) == "Probe(x=1, items=[...], meta={'self': [...]}, z=3, w=5)"


def test_dataclasses_interop():
    assert dataclasses.is_dataclass(R.Probe) and dataclasses.is_dataclass(R.Probe(1))
    nf, rf = dataclasses.fields(R.Frozen), dataclasses.fields(D.Frozen)
    assert [(f.name, f.kw_only, f.default, f.default_factory) for f in nf] == [
        (f.name, f.kw_only, f.default, f.default_factory) for f in rf
    ]
    assert [f.type for f in nf] == ["int", "int", "int", "str", "bytearray"]
    assert R.Probe.__match_args__ == D.Probe.__match_args__ == ("x", "items", "meta", "z")
    assert R.Frozen.__match_args__ == ("a", "b", "c") and R.Empty.__match_args__ == ()
    assert R.Probe.__doc__ == D.Probe.__doc__
    assert R.Frozen.__doc__ == D.Frozen.__doc__
    assert R.Empty.__doc__ == "An empty record."
    assert R.Probe.__annotations__ == {"x": "int", "items": "list", "meta": "dict", "z": "int", "w": "int"}
    assert R.Probe.__dataclass_params__.frozen is False and R.Frozen.__dataclass_params__.frozen

    p = R.Probe(1, [2], w=7)
    assert dataclasses.asdict(p) == dataclasses.asdict(D.Probe(1, [2], w=7))
    assert dataclasses.astuple(p) == (1, [2], {}, 3, 7)
    q = dataclasses.replace(p, z=0)
    assert type(q) is R.Probe and q == R.Probe(1, [2], z=0, w=7) and q.items is p.items
    f = dataclasses.replace(R.Frozen(1, 2, 3, d="x"), d="y")
    assert (f.a, f.d) == (1, "y")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        dataclasses.replace(p, nope=1)
    if sys.version_info >= (3, 13):
        assert copy.replace(p, x=5).x == 5


def test_pydantic_builds_records():
    pydantic = pytest.importorskip("pydantic")
    made = pydantic.TypeAdapter(R.Probe).validate_python({"x": "1", "w": 3})
    assert made == R.Probe(1, w=3)
    with pytest.raises(pydantic.ValidationError):
        pydantic.TypeAdapter(R.Probe).validate_python({"w": 3})
    assert pydantic.TypeAdapter(R.Probe).dump_python(made) == dataclasses.asdict(made)


def test_match_statement():
    def kind(v):
        match v:
            case R.Frozen(1, b, d="x"):
                return ("frozen", b)
            case R.Probe(x, [first, *_]):
                return ("probe", x, first)
            case R.Probe(x=x, z=3):
                return ("probe-kw", x)
            case R.Empty():
                return ("empty",)
        return None

    assert kind(R.Frozen(1, 2, 3, d="x")) == ("frozen", 2)
    assert kind(R.Frozen(2, 2, 3, d="x")) is None
    assert kind(R.Probe(4, ["a", "b"])) == ("probe", 4, "a")
    assert kind(R.Probe(4)) == ("probe-kw", 4)
    assert kind(R.Empty()) == ("empty",)


class PickledSub(R.Probe):
    pass


@pytest.mark.parametrize("proto", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "make",
    [
        lambda: R.Probe(1, [2], {"k": (3,)}, 4, w=None),
        lambda: R.Frozen(1, 2, 3, d="x", e=bytearray(b"z")),
        lambda: R.Empty(),
    ],
    ids=["Probe", "Frozen", "Empty"],
)
def test_pickle_round_trip(make, proto):
    v = make()
    back = pickle.loads(pickle.dumps(v, protocol=proto))
    assert type(back) is type(v) and back == v


def test_pickle_subclass_keeps_its_attributes():
    s = PickledSub(1)
    s.extra = "kept"
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is PickledSub and back == s and back.extra == "kept"


def test_copy_and_deepcopy():
    p = R.Probe(1, [[1]])
    c = copy.copy(p)
    assert c == p and c is not p and c.items is p.items
    d = copy.deepcopy(p)
    assert d == p and d.items is not p.items and d.items[0] is not p.items[0]
    f = R.Frozen(1, 2, 3, d="x")
    assert copy.deepcopy(f) == f and copy.copy(f) == f

    # a cycle through a field survives deepcopy
    p.items.append(p)
    d = copy.deepcopy(p)
    assert d.items[1] is d and d is not p


class Marker:
    pass


@pytest.mark.parametrize("frozen", [False, True], ids=["mutable", "frozen"])
def test_cycle_through_field_is_collected(frozen):
    gc.collect()
    m = Marker()
    ref = weakref.ref(m)
    holder = []
    rec = R.Frozen(1, 2, holder, d="x") if frozen else R.Probe(1, holder)
    holder.extend([rec, m])
    assert gc.is_tracked(rec)
    del rec, holder, m
    gc.collect()
    assert ref() is None


def test_deep_chain_deallocates():
    chain = None
    for i in range(200_000):
        chain = R.Frozen(chain, i, 0, d="")
    del chain  # must not overflow the C stack


class InitSub(R.Frozen):
    def __init__(self, a, *, d="sub"):
        super().__init__(a, a * 2, a * 3, d=d)


class DInitSub(D.Frozen):
    def __init__(self, a, *, d="sub"):
        super().__init__(a, a * 2, a * 3, d=d)


def test_subclass_with_own_init():
    s = InitSub(2)
    assert (s.a, s.b, s.c, s.d, s.e) == (2, 4, 6, "sub", bytearray())
    assert repr(s) == "InitSub(a=2, b=4, c=6, d='sub', e=bytearray(b''))"
    assert s != R.Frozen(2, 4, 6, d="sub")
    assert outcome(lambda: hash(InitSub(1))) == outcome(lambda: hash(DInitSub(1)))
    s.note = "own attribute"
    assert outcome(lambda: setattr(s, "a", 1)) == outcome(lambda: setattr(DInitSub(2), "a", 1))
    assert outcome(lambda: InitSub()) == (
        TypeError,
        "InitSub.__init__() missing 1 required positional argument: 'a'",
    )


def test_subclass_inherits_constructor():
    class Sub(R.Probe):
        def total(self):
            return self.x + self.z

    s = Sub(1, z=4)
    assert s.total() == 5 and repr(s) == f"{Sub.__qualname__}(x=1, items=[], meta={{}}, z=4, w=5)"
    assert outcome(lambda: Sub()) == (
        TypeError,
        "Probe.__init__() missing 1 required positional argument: 'x'",
    )
    assert isinstance(s, R.Probe) and R.is_record_type(Sub) and R.field_count(Sub) == 5


def test_dataclass_subclass_adds_fields():
    @dataclass(frozen=True)
    class Sub(R.Frozen):
        extra: int = field(default=0, kw_only=True)

    s = Sub(1, 2, 3, d="x", extra=4)
    assert repr(s) == f"{Sub.__qualname__}(a=1, b=2, c=3, d='x', e=bytearray(b''), extra=4)"
    assert s == Sub(1, 2, 3, d="x", extra=4) and s != Sub(1, 2, 3, d="x")
    assert [f.name for f in dataclasses.fields(Sub)] == ["a", "b", "c", "d", "e", "extra"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.a = 0


def test_uninitialised_instance_reads_like_missing_attribute():
    p = R.Probe.__new__(R.Probe)
    with pytest.raises(AttributeError):
        p.x
    with pytest.raises(AttributeError):
        repr(p)
    R.Probe.__init__(p, 3)
    assert p == R.Probe(3)


def signature_shape(cls):
    sig = inspect.signature(cls)
    params = [(p.name, p.kind, p.default) for p in sig.parameters.values()]
    return params, sig.return_annotation


@pytest.mark.parametrize("name", ["Probe", "Frozen", "Empty"])
def test_signature_like_dataclass(name):
    assert signature_shape(getattr(R, name)) == signature_shape(getattr(D, name))
    assert str(inspect.signature(R.Probe)) == (
        "(x: 'int', items: 'list' = <factory>, meta: 'dict' = <factory>, z: 'int' = 3, *, "
        "w: 'int' = 5) -> None"
    )
    assert not hasattr(R.Probe(1), "__signature__")


def test_signature_of_subclasses():
    class Plain(R.Probe):
        pass

    @dataclass(frozen=True)
    class Added(R.Frozen):
        extra: int = field(default=0, kw_only=True)

    assert signature_shape(Plain) == signature_shape(R.Probe)
    assert str(inspect.signature(InitSub)) == "(a, *, d='sub')"
    assert list(inspect.signature(Added).parameters) == ["a", "b", "c", "d", "e", "extra"]


def test_generic_alias():
    alias = R.Probe[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is R.Probe and alias.__args__ == (int,)


def test_type_identity():
    assert R.Probe.__module__ == "korvex._testing_records"
    assert R.Probe.__name__ == R.Probe.__qualname__ == "Probe"
    with pytest.raises(AttributeError, match="'Probe' object has no attribute 'nope'"):
        R.Probe(1).nope


def test_cpp_helpers():
    assert R.is_record_type(R.Probe) and not R.is_record_type(D.Probe)
    assert not R.is_record_type(3)
    assert [R.field_count(t) for t in (R.Probe, R.Frozen, R.Empty)] == [5, 5, 0]
    f = R.Frozen(1, 2, 3, d="x")
    R.set_field(f, 0, None)
    assert f.a is None
    made = R.make(R.Frozen, 1, 2, 3, "d", None)
    assert made == R.Frozen(1, 2, 3, d="d", e=None) and R.make(R.Empty) == R.Empty()
    with pytest.raises(ValueError, match="wrong number of fields"):
        R.make(R.Probe, 1, 2)
    assert R.call(R.Probe, 1, z=0) == R.Probe(1, z=0)
    with pytest.raises(TypeError, match=r"^Probe.__init__\(\) missing 1 required"):
        R.call(R.Probe)


# Records made with `Type.__new__(Type)` have no fields; C++ that reads them must give the error
# that reading the field from Python gives (or an Err carrying it), never crash or act on a
# missing value. Each case runs in a child process, so that a crash fails only its own case.
def _register_blank_template():
    from korvex.domain.entities import PromptTemplate
    from korvex.infrastructure.prompts.in_memory_registry import InMemoryPromptRegistry

    InMemoryPromptRegistry().register(PromptTemplate.__new__(PromptTemplate))


def _chunk_blank_document():
    from korvex.domain.entities import Document
    from korvex.infrastructure.chunkers.text_chunker import TextChunker

    return repr(TextChunker(10).chunk(Document.__new__(Document)))


def _store_blank_chunk():
    import asyncio

    from korvex.domain.entities import Chunk
    from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore

    store = InMemoryVectorStore()
    added = asyncio.run(store.aadd_chunks([Chunk.__new__(Chunk)], [[1.0]]))
    assert len(store._chunks) == 0
    return repr(added)


def _retriever_stage_blank_ok():
    import asyncio

    from fakes import FakeRetriever, chunk, make_state
    from korvex.application.stages import RetrieverStage
    from korvex.shared.result import Ok

    state = make_state(chunks=[chunk("kept")])
    try:
        asyncio.run(RetrieverStage(FakeRetriever(Ok.__new__(Ok))).run(state))
    finally:
        assert [c.id for c in state.chunks] == ["kept"] and state.warnings == []


def _generator_stage_blank_err():
    import asyncio

    from fakes import ScriptedLLM, make_state
    from korvex.application.stages import GeneratorStage
    from korvex.shared.result import Err

    state = make_state()
    try:
        asyncio.run(GeneratorStage(ScriptedLLM(Err.__new__(Err))).run(state))
    finally:
        assert state.warnings == []


def _embedder_blank_ok():
    import asyncio

    from korvex.infrastructure.embedders.sentence_transformer import SentenceTransformerEmbedder
    from korvex.shared.result import Ok

    class Blank(SentenceTransformerEmbedder):
        async def embed_documents(self, texts):
            return Ok.__new__(Ok)

    asyncio.run(Blank("any-model").embed_query("q"))


def _in_process_stream_blank_ok():
    import asyncio

    from korvex.infrastructure.llm_providers.hf_pipeline import HuggingFacePipelineProvider
    from korvex.shared.result import Ok

    class Blank(HuggingFacePipelineProvider):
        async def ainvoke(self, messages, **kwargs):
            return Ok.__new__(Ok)

    async def read():
        return [piece async for piece in Blank("any-model").astream([])]

    asyncio.run(read())


def _blank_read_error(module, name, field):
    """The text of the AttributeError that reading `field` of a blank record gives in Python."""
    import importlib

    cls = getattr(importlib.import_module(module), name)
    with pytest.raises(AttributeError) as info:
        getattr(cls.__new__(cls), field)
    return str(info.value)


@pytest.mark.parametrize("case, form, record", [
    (_register_blank_template, "raised", ("domain.entities", "PromptTemplate", "name")),
    (_chunk_blank_document, "Err(error=ChunkingError({!r}))",
     ("domain.entities", "Document", "content")),
    (_store_blank_chunk, "Err(error=VectorStoreError({!r}))", ("domain.entities", "Chunk", "id")),
    (_retriever_stage_blank_ok, "raised", ("shared.result", "Ok", "value")),
    (_generator_stage_blank_err, "raised", ("shared.result", "Err", "error")),
    (_embedder_blank_ok, "raised", ("shared.result", "Ok", "value")),
    (_in_process_stream_blank_ok, "raised", ("shared.result", "Ok", "value")),
], ids=lambda c: getattr(c, "__name__", "")[1:] or None)
def test_fields_never_set_read_from_native_code(case, form, record):
    module, name, field = record
    message = _blank_read_error(f"korvex.{module}", name, field)
    expected = (("raised", "AttributeError", message) if form == "raised"
                else ("returned", form.format(message)))
    assert in_child(case) == expected


@pytest.mark.parametrize("kind", ["native", "dataclass"])
def test_hash_of_records_nested_past_the_recursion_limit(kind):
    def deep_hash():
        make = R.Frozen if kind == "native" else D.Frozen
        chain = None
        for i in range(200_000):
            chain = make(chain, i, 0, d="")
        try:
            hash(chain)
        finally:
            chain = None  # the chain is freed without recursion either way

    outcome = in_child(deep_hash)
    assert outcome[:2] == ("raised", "RecursionError")
