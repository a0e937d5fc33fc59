import copy
import dataclasses
import inspect
import pickle
import subprocess
import sys

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.config import (
    AgentConfig,
    MemoryConfig,
    OutputConfig,
    OutputMode,
    RetrievalConfig,
)
from korvex.domain.entities.document import Document
from korvex.domain.entities.prompt import PromptTemplate
from korvex.domain.entities.query import MetadataFilter, Query, QueryContext
from korvex.domain.entities.reranker_config import RerankerConfig
from korvex.domain.entities.response import AgentResponse
from korvex.domain.entities.route import RouteDecision


# (class, required arguments, every field with its default in declared order, doc)
RECORDS = [
    (
        Chunk,
        ("c1", "text", "d1"),
        {"id": "c1", "content": "text", "document_id": "d1", "score": 0.0, "metadata": {}},
        "A retrieved or indexed text chunk. Value object.",
    ),
    (
        Document,
        ("d1", "text"),
        {"id": "d1", "content": "text", "metadata": {}},
        "A source document before chunking. Value object.",
    ),
    (
        MetadataFilter,
        (),
        {"must": {}, "should": {}, "must_not": {}},
        "Filter applied to vector store searches. Value object.",
    ),
    (
        Query,
        ("what?",),
        {"text": "what?", "metadata_filter": None, "session_id": None, "extra": {}},
        "The user's question with optional context. Value object.",
    ),
    (
        QueryContext,
        ("q",),
        {"query": "q", "session_id": None, "history": []},
        "Wraps a Query with session-level context for pipeline/graph execution.",
    ),
    (
        AgentResponse,
        (),
        {"output": None, "structured": None, "chunks": [], "warnings": [], "metadata": {}},
        "The final output produced by a RAGAgent run.",
    ),
    (
        RouteDecision,
        ("k",),
        {"key": "k", "reasoning": None},
        "The routing key and optional reasoning from a router.",
    ),
    (
        PromptTemplate,
        ("n", "t"),
        {"name": "n", "template": "t", "variables": []},
        "A named prompt template with variable placeholders.",
    ),
    (
        RetrievalConfig,
        (),
        {"top_k": 20, "top_n": 5, "score_threshold": 0.45, "min_results": 1},
        None,
    ),
    (OutputConfig, (), {"schema": None, "mode": OutputMode.OFF}, None),
    (
        MemoryConfig,
        (),
        {"summary_prompt": "memory-summarizer-v1", "max_turns_before_summary": 6},
        None,
    ),
    (
        AgentConfig,
        ("agent", "prompt"),
        {
            "name": "agent",
            "prompt_name": "prompt",
            "retrieval": RetrievalConfig(),
            "output": OutputConfig(),
            "memory": None,
            "stream": False,
            "accept_agent_input": False,
        },
        None,
    ),
    (
        RerankerConfig,
        (),
        {"top_n": 5, "score_threshold": 0.0, "model": ""},
        "Configuration for any reranker.\n\n"
        "SRP: holds reranking parameters. Does NOT execute logic.",
    ),
]
IDS = [r[0].__name__ for r in RECORDS]
CONTAINERS = [
    (cls, args, name)
    for cls, args, fields, _ in RECORDS
    for name, value in fields.items()
    if isinstance(value, (list, dict, RetrievalConfig, OutputConfig))
]
CONTAINER_IDS = [f"{cls.__name__}.{name}" for cls, _, name in CONTAINERS]


@pytest.mark.parametrize("cls, args, fields, doc", RECORDS, ids=IDS)
def test_defaults_and_field_order(cls, args, fields, doc):
    record = cls(*args)
    assert [f.name for f in dataclasses.fields(cls)] == list(fields)
    assert {name: getattr(record, name) for name in fields} == fields
    assert cls.__match_args__ == tuple(fields)
    if doc is not None:
        assert cls.__doc__ == doc


@pytest.mark.parametrize("cls, args, fields, doc", RECORDS, ids=IDS)
def test_signature_lists_the_fields(cls, args, fields, doc):
    params = inspect.signature(cls).parameters
    assert list(params) == list(fields)
    assert [n for n, p in params.items() if p.default is p.empty] == list(fields)[: len(args)]
    for name, value in fields.items():
        if not isinstance(value, (list, dict, RetrievalConfig, OutputConfig)) and name in params:
            if params[name].default is not params[name].empty:
                assert params[name].default == value


def test_signature_text_of_a_record():
    assert str(inspect.signature(Chunk)) == (
        "(id: 'str', content: 'str', document_id: 'str', score: 'float' = 0.0, "
        "metadata: 'dict[str, Any]' = <factory>) -> None"
    )
    assert str(inspect.signature(Chunk.with_score)) == "(self, score)"
    assert str(inspect.signature(Chunk("c", "t", "d").with_score)) == "(score)"
    assert str(inspect.signature(PromptTemplate.format)) == "(self, **kwargs)"


@pytest.mark.parametrize("cls, args, fields, doc", RECORDS, ids=IDS)
def test_construction_by_position_and_by_name(cls, args, fields, doc):
    by_position = cls(*fields.values())
    by_name = cls(**fields)
    assert by_position == by_name == cls(*args)
    assert all(getattr(by_name, n) is v for n, v in fields.items())


@pytest.mark.parametrize("cls, args, name", CONTAINERS, ids=CONTAINER_IDS)
def test_container_defaults_are_fresh_per_record(cls, args, name):
    first, second = cls(*args), cls(*args)
    a, b = getattr(first, name), getattr(second, name)
    assert a is not b
    if isinstance(a, list):
        a.append("x")
    elif isinstance(a, dict):
        a["x"] = 1
    else:
        setattr(a, dataclasses.fields(a)[0].name, 3)
    assert getattr(second, name) == type(b)()


@pytest.mark.parametrize("cls, args, name", CONTAINERS, ids=CONTAINER_IDS)
def test_given_containers_are_held_not_copied(cls, args, name):
    given = type(getattr(cls(*args), name))()
    record = cls(*args, **{name: given})
    assert getattr(record, name) is given
    if isinstance(given, list):
        given.append("late")
    elif isinstance(given, dict):
        given["late"] = 1
    else:
        setattr(given, dataclasses.fields(given)[0].name, "late")
    assert getattr(record, name) == given and getattr(record, name) != type(given)()


@pytest.mark.parametrize("cls, args, fields, doc", RECORDS, ids=IDS)
def test_equality_by_every_field_and_no_hash(cls, args, fields, doc):
    record = cls(*args)
    assert record == cls(*args)
    for name in fields:
        other = cls(*args)
        setattr(other, name, "different")
        assert record != other, name
    with pytest.raises(TypeError, match=rf"^unhashable type: '{cls.__name__}'$"):
        hash(record)
    with pytest.raises(TypeError):
        {record: 1}


@pytest.mark.parametrize("cls, args, fields, doc", RECORDS, ids=IDS)
def test_pickle_copy_and_replace(cls, args, fields, doc):
    record = cls(*args)
    assert pickle.loads(pickle.dumps(record)) == record
    assert copy.deepcopy(record) == record
    first = next(iter(fields))
    assert getattr(dataclasses.replace(record, **{first: "new"}), first) == "new"


def test_records_of_different_kinds_never_compare_equal():
    chunk = Chunk("x", "text", "x")
    document = Document("x", "text")
    assert chunk != document and document != chunk
    assert MetadataFilter() != {"must": {}, "should": {}, "must_not": {}}
    assert RerankerConfig(5, 0.45) != RetrievalConfig()


def test_nested_records_compare_by_fields():
    q1 = Query("q", MetadataFilter(must={"a": 1}), "s", {"e": 1})
    q2 = Query("q", MetadataFilter(must={"a": 1}), "s", {"e": 1})
    assert q1 == q2
    q2.metadata_filter.must["a"] = 2
    assert q1 != q2
    a, b = AgentConfig("n", "p"), AgentConfig("n", "p")
    b.retrieval.top_n = 4
    assert a != b


@pytest.mark.parametrize(
    "record, text",
    [
        (
            Chunk("c", "t", "d", 0.5, {"k": [1]}),
            "Chunk(id='c', content='t', document_id='d', score=0.5, metadata={'k': [1]})",
        ),
        (Document("d", ""), "Document(id='d', content='', metadata={})"),
        (
            Query("q"),
            "Query(text='q', metadata_filter=None, session_id=None, extra={})",
        ),
        (RouteDecision("a", "why"), "RouteDecision(key='a', reasoning='why')"),
        (
            OutputConfig(),
            "OutputConfig(schema=None, mode=<OutputMode.OFF: 'off'>)",
        ),
    ],
    ids=["chunk", "document", "query", "route", "output"],
)
def test_repr_is_the_dataclass_form(record, text):
    assert repr(record) == text


def test_structural_matching():
    match Chunk("c", "text", "d", 0.7):
        case Chunk(cid, content, score=score):
            assert (cid, content, score) == ("c", "text", 0.7)
        case _:
            pytest.fail("no match")
    match RouteDecision("go"):
        case RouteDecision(key="stop"):
            pytest.fail("wrong key")
        case RouteDecision(key, None):
            assert key == "go"


@pytest.mark.parametrize(
    "cls, args, missing",
    [
        (Chunk, ("c", "t"), "document_id"),
        (Document, ("d",), "content"),
        (Query, (), "text"),
        (QueryContext, (), "query"),
        (RouteDecision, (), "key"),
        (PromptTemplate, ("n",), "template"),
        (AgentConfig, ("n",), "prompt_name"),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_a_missing_required_field_is_the_dataclass_type_error(cls, args, missing):
    twin = dataclasses.make_dataclass(
        cls.__name__, [(f.name, object) for f in dataclasses.fields(cls)[: len(args) + 1]]
    )
    with pytest.raises(TypeError) as expected:
        twin(*args)
    with pytest.raises(TypeError) as raised:
        cls(*args)
    assert str(raised.value) == str(expected.value)
    assert repr(missing) in str(raised.value)


def test_odd_values_are_held_unchanged():
    nan = float("nan")
    chunk = Chunk("", "", "", -1.5)
    assert (chunk.id, chunk.content, chunk.score) == ("", "", -1.5)
    chunk.score = nan
    assert chunk.score is nan
    config = RetrievalConfig(top_k=-3, score_threshold=7)
    assert (config.top_k, config.score_threshold) == (-3, 7)
    context = QueryContext("not a query", history=[{"no": "role"}])
    assert context.history == [{"no": "role"}]
    text = "\ud800 lone surrogate"
    assert Document("d", text).content is text


# ---- Chunk.with_score


def test_with_score_returns_a_new_chunk_sharing_metadata():
    chunk = Chunk("c", "text", "d", 0.3, {"a": 1})
    scored = chunk.with_score(0.9)
    assert type(scored) is Chunk and scored is not chunk
    assert (scored.id, scored.content, scored.document_id, scored.score) == ("c", "text", "d", 0.9)
    assert chunk.score == 0.3
    assert scored.metadata is chunk.metadata
    scored.metadata["b"] = 2
    assert chunk.metadata == {"a": 1, "b": 2}
    chunk.metadata.pop("a")
    assert scored.metadata == {"b": 2}
    chunk.content = "changed"
    assert scored.content == "text"


def test_with_score_of_the_same_score_is_equal_but_not_the_same():
    chunk = Chunk("c", "text", "d", 0.3)
    same = chunk.with_score(0.3)
    assert same == chunk and same is not chunk


@pytest.mark.parametrize("score", [float("inf"), -2.0, 17, "not a number", None])
def test_with_score_takes_the_score_unchanged(score):
    assert Chunk("c", "t", "d").with_score(score).score is score


def test_with_score_on_a_subclass_builds_a_plain_chunk():
    @dataclasses.dataclass(eq=False)
    class Tagged(Chunk):
        tag: str = "t"

    tagged = Tagged("c", "text", "d", 0.1, {}, "mine")
    scored = tagged.with_score(0.5)
    assert type(scored) is Chunk
    assert scored == Chunk("c", "text", "d", 0.5, {})
    assert scored.metadata is tagged.metadata


@pytest.mark.parametrize(
    "receiver",
    [Document("c", "text"), PromptTemplate("c", "text"), object()],
    ids=["Document", "PromptTemplate", "object"],
)
def test_with_score_on_a_foreign_receiver_reads_its_attributes(receiver):
    # called through the class on something that is no Chunk: read by attribute, never by slot
    with pytest.raises(AttributeError):
        Chunk.with_score(receiver, 0.5)


def test_with_score_on_a_chunk_like_object():
    class Like:
        id, content, document_id, metadata = "c", "text", "d", {"k": 1}

    like = Like()
    scored = Chunk.with_score(like, 0.5)
    assert scored == Chunk("c", "text", "d", 0.5, {"k": 1}) and scored.metadata is like.metadata


def test_with_score_argument_by_name():
    assert Chunk("c", "t", "d").with_score(score=0.25).score == 0.25
    with pytest.raises(TypeError):
        Chunk("c", "t", "d").with_score()


# ---- PromptTemplate.format

FORMAT_CASES = [
    ("Hello {name}", {"name": "world"}, "Hello world"),
    ("no braces at all", {}, "no braces at all"),
    ("no braces at all", {"unused": 1}, "no braces at all"),
    ("{{literal}}", {}, "{literal}"),
    ("{a} and {a}", {"a": "x", "b": "unused"}, "x and x"),
    ("n={n}", {"n": 3}, "n=3"),
    ("{v!r} {v!s} {w!a}", {"v": "q", "w": "é"}, "'q' q '\\xe9'"),
    ("[{v:>5}]", {"v": "ab"}, "[   ab]"),
    ("[{v:{fill}^{width}}]", {"v": "ab", "fill": "*", "width": 6}, "[**ab**]"),
    ("{d[key]} {d[0]} {o.real}", {"d": {"key": "k", 0: "zero"}, "o": 5}, "k zero 5"),
    ("{ spaced }", {" spaced ": "ok"}, "ok"),
    ("", {}, ""),
]


@pytest.mark.parametrize("template, values, expected", FORMAT_CASES)
def test_format(template, values, expected):
    prompt = PromptTemplate("p", template, ["unrelated"])
    assert prompt.format(**values) == expected
    assert prompt.template == template
    assert prompt.variables == ["unrelated"]


FORMAT_ERRORS = [
    ("Answer {question}", {}, KeyError, "'question'"),
    ("{}", {}, IndexError, "Replacement index 0 out of range for positional args tuple"),
    ("{0}", {}, IndexError, "Replacement index 0 out of range for positional args tuple"),
    ("a } b", {}, ValueError, "Single '}' encountered in format string"),
    ("trailing {", {}, ValueError, "Single '{' encountered in format string"),
    ("{name", {"name": 1}, ValueError, "expected '}' before end of string"),
    ("{v!x}", {"v": 1}, ValueError, "Unknown conversion specifier x"),
    ("{v:d}", {"v": "text"}, ValueError, "Unknown format code 'd' for object of type 'str'"),
    ("{v.missing}", {"v": 1}, AttributeError, "'int' object has no attribute 'missing'"),
    ("{v[k]}", {"v": {}}, KeyError, "'k'"),
    ("{v[3]}", {"v": []}, IndexError, "list index out of range"),
]


@pytest.mark.parametrize("template, values, error, message", FORMAT_ERRORS)
def test_format_errors(template, values, error, message):
    with pytest.raises(error) as raised:
        PromptTemplate("p", template).format(**values)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_format_sees_the_current_template_and_ignores_variables():
    prompt = PromptTemplate("p", "{x}", variables=["y"])
    prompt.template = "{y}!"
    assert prompt.format(y="now") == "now!"
    with pytest.raises(TypeError):
        prompt.format("positional")


@pytest.mark.parametrize(
    "receiver, outcome",
    [
        (Chunk("{a}", "text", "d"), AttributeError),
        (Document("{a}", "text"), AttributeError),
        (object(), AttributeError),
        (type("Like", (), {"template": "<{a}>"})(), "<1>"),
    ],
    ids=["Chunk", "Document", "object", "template-like"],
)
def test_format_on_a_foreign_receiver_reads_its_template(receiver, outcome):
    if isinstance(outcome, str):
        assert PromptTemplate.format(receiver, a=1) == outcome
    else:
        with pytest.raises(outcome):
            PromptTemplate.format(receiver, a=1)


def test_format_with_lone_surrogates():
    prompt = PromptTemplate("p", "\ud800{a}")
    assert prompt.format(a="\udfff") == "\ud800\udfff"


def test_templates_differing_in_variable_order_are_unequal():
    assert PromptTemplate("n", "t", ["a", "b"]) == PromptTemplate("n", "t", ["a", "b"])
    assert PromptTemplate("n", "t", ["a", "b"]) != PromptTemplate("n", "t", ["b", "a"])


# ---- OutputMode


def test_output_mode_members():
    import enum

    assert issubclass(OutputMode, enum.Enum)
    assert [(m.name, m.value) for m in OutputMode] == [
        ("OFF", "off"),
        ("ENFORCE", "enforce"),
        ("BEST_EFFORT", "best_effort"),
    ]
    assert OutputMode("enforce") is OutputMode.ENFORCE
    assert OutputMode("best_effort") is OutputMode.BEST_EFFORT
    assert OutputMode.OFF != "off"
    assert OutputMode.__module__ == "korvex.domain.entities.config"
    assert pickle.loads(pickle.dumps(OutputMode.ENFORCE)) is OutputMode.ENFORCE


@pytest.mark.parametrize("value", ["OFF", "Off", "", None, 0, True])
def test_output_mode_lookup_is_exact(value):
    with pytest.raises(ValueError, match=rf"^{repr(value)} is not a valid OutputMode"):
        OutputMode(value)


# ---- loading and C++ access


def test_the_config_and_response_modules_load_pydantic():
    code = (
        "import sys\n"
        "assert 'pydantic' not in sys.modules\n"
        "import korvex.domain.entities.config\n"
        "assert 'pydantic' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_the_domain_fails_to_load_without_pydantic():
    code = (
        "import sys\n"
        "sys.modules['pydantic'] = None\n"
        "try:\n"
        "    import korvex.domain\n"
        "except ImportError as e:\n"
        "    # start-up loads the domain, so the refusal arrives as the cause of the package's\n"
        "    # own import error\n"
        "    cause = e if type(e) is ModuleNotFoundError else e.__cause__\n"
        "    assert type(cause) is ModuleNotFoundError and 'pydantic' in str(cause), e\n"
        "    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout == "refused\n"


def test_builders_of_the_cpp_side():
    t = pytest.importorskip("korvex._testing_domain")
    chunk = t.make_chunk("c", "text", "d")
    assert chunk == Chunk("c", "text", "d") and type(chunk.score) is float
    assert chunk.metadata is not t.make_chunk("c", "text", "d").metadata
    scored = t.with_score(chunk, 0.4)
    assert scored == Chunk("c", "text", "d", 0.4) and scored.metadata is chunk.metadata
    assert t.output_mode("BEST_EFFORT") is OutputMode.BEST_EFFORT
