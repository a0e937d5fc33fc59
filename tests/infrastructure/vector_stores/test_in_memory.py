"""InMemoryVectorStore: cosine scores, filters, order, writes, and a randomized comparison with a
plain-Python version of the same algorithm."""

import math
import os
import pickle
import random
import signal
import struct
import threading
import time
import warnings

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.query import MetadataFilter
from korvex.domain.interfaces.vector_store import VectorStoreAdapter
from korvex.infrastructure.vector_stores import in_memory
from korvex.infrastructure.vector_stores.in_memory import InMemoryVectorStore
from korvex.shared.errors import VectorStoreError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok


def now(coro):
    """Runs a coroutine that never suspends (every operation of this store) to its end."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the operation suspended")


def chunk(cid, **metadata):
    return Chunk(id=cid, content=f"text {cid}", document_id="doc", metadata=metadata)


def value(result):
    assert isinstance(result, Ok), result
    return result.value


def ids(result):
    return [c.id for c in value(result)]


def error_text(result):
    assert isinstance(result, Err), result
    assert type(result.error) is VectorStoreError
    return str(result.error)


@pytest.fixture
def store():
    return InMemoryVectorStore()


def fill(run, store, entries):
    """entries: (chunk, vector) pairs."""
    cs = [c for c, _ in entries]
    vs = [v for _, v in entries]
    assert value(run(store.aadd_chunks(cs, vs))) == [c.id for c in cs]


# --- the plain-Python version of the store's algorithm -------------------------------------------


def ref_cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0:
        return 0.0
    if nb == 0:
        return 0.0
    return dot / (na * nb)


def ref_matches(c, f):
    if f is None:
        return True
    meta = c.metadata
    for k, v in f.must.items():
        if meta.get(k) != v:
            return False
    for k, v in f.must_not.items():
        if meta.get(k) == v:
            return False
    if not f.should:
        return True
    return any(meta.get(k) == v for k, v in f.should.items())


def ref_search(entries, query, top_k, f):
    matches = [(ref_cosine(query, vec), c) for c, vec in entries if ref_matches(c, f)]
    matches.sort(key=lambda m: (0, -m[0]) if math.isfinite(m[0]) else (1, 0))
    return matches[:top_k]


# --- construction, surface, registration ---------------------------------------------------------


def test_surface_and_docs():
    assert in_memory.__all__ == ["InMemoryVectorStore"]
    assert issubclass(InMemoryVectorStore, VectorStoreAdapter)
    assert InMemoryVectorStore.__doc__ == (
        "In-process vector store backed by a plain list.\n"
        "Supports full MetadataFilter (must / should / must_not).\n"
        "Suitable for testing and small datasets. Not persistent.\n"
        "Pattern: Adapter."
    )
    assert InMemoryVectorStore.asimilarity_search.__doc__.endswith(
        "Return up to top_k chunks closest to the query embedding.")


def test_created_by_name_with_ignored_options(run):
    s = AdapterRegistry.vector_store().create("in-memory", collection="default", url="")
    assert type(s) is InMemoryVectorStore
    assert s._chunks == [] and s._embeddings == []
    assert value(run(s.asimilarity_search(embedding=[1.0]))) == []
    with pytest.raises(TypeError):
        InMemoryVectorStore(1)


def test_new_store_is_empty(run, store):
    assert value(run(store.asimilarity_search([1.0, 2.0]))) == []
    assert value(run(store.adelete(["x"]))) is None
    assert value(run(store.aadd_chunks([], []))) == []
    assert store._chunks == [] and store._embeddings == []


# --- cosine --------------------------------------------------------------------------------------

COSINE_CASES = [
    ([3.0, 4.0], [3.0, 4.0], 1.0),
    ([1.0, 0.0], [-1.0, 0.0], -1.0),
    ([1.0, 1.0], [1.0], 0.7071067811865475),
    ([1.0, 0.0], [1.0, 0.0, 5.0], 0.19611613513818404),
    ([0.0, 0.0], [1.0, 2.0], 0.0),
    ([], [1.0, 2.0], 0.0),
    ([1.0, 2.0], [], 0.0),
    ([1.0, 2.0], [0.0, 0.0], 0.0),
    ([3, 4], [6, 8], 1.0),
]


@pytest.mark.parametrize("query,stored,expected", COSINE_CASES)
def test_cosine_exact(run, store, query, stored, expected):
    assert in_memory._cosine(query, stored) == expected
    fill(run, store, [(chunk("a"), stored)])
    (found,) = value(run(store.asimilarity_search(embedding=query, top_k=5)))
    assert found.score == expected and type(found.score) is float


def test_cosine_non_finite():
    assert math.isnan(in_memory._cosine([math.nan, 1.0], [1.0, 1.0]))
    assert math.isnan(in_memory._cosine([math.inf, 1.0], [1.0, 1.0]))


# --- ordering ------------------------------------------------------------------------------------


def test_order_best_first_ties_in_storage_order(run, store):
    fill(run, store, [
        (chunk("low"), [0.0, 1.0]),
        (chunk("tie1"), [1.0, 1.0]),
        (chunk("best"), [1.0, 0.0]),
        (chunk("tie2"), [2.0, 2.0]),
        (chunk("neg"), [-1.0, 0.0]),
    ])
    found = value(run(store.asimilarity_search(embedding=[1.0, 0.0], top_k=10)))
    assert [c.id for c in found] == ["best", "tie1", "tie2", "low", "neg"]
    assert found[-1].score == -1.0


@pytest.mark.parametrize("query", [[0.0, 0.0], []], ids=["zero", "empty"])
def test_zero_or_empty_query_scores_zero_in_storage_order(run, store, query):
    fill(run, store, [(chunk(str(i)), [float(i), 1.0]) for i in range(5)])
    found = value(run(store.asimilarity_search(embedding=query)))
    assert [c.id for c in found] == ["0", "1", "2", "3", "4"]
    assert {c.score for c in found} == {0.0}


def test_non_finite_scores_sort_after_finite_ones(run, store):
    fill(run, store, [
        (chunk("nan"), [math.nan, 1.0]),
        (chunk("low"), [-1.0, 0.0]),
        (chunk("inf"), [math.inf, 0.0]),
        (chunk("high"), [1.0, 0.0]),
        (chunk("nan2"), [1.0, math.nan]),
    ])
    found = value(run(store.asimilarity_search(embedding=[1.0, 0.0])))
    assert [c.id for c in found] == ["high", "low", "nan", "inf", "nan2"]
    assert all(math.isnan(c.score) for c in found[2:])
    assert ids(run(store.asimilarity_search(embedding=[1.0, 0.0], top_k=3))) == ["high", "low", "nan"]
    assert ids(run(store.asimilarity_search(embedding=[math.nan, 0.0], top_k=2))) == ["nan", "low"]


@pytest.mark.parametrize(
    "top_k,expected",
    [(0, []), (1, ["a"]), (3, ["a", "b", "c"]), (99, ["a", "b", "c"]), (-1, ["a", "b"]),
     (-3, []), (-99, []), (None, ["a", "b", "c"]), (True, ["a"])],
)
def test_top_k_cut(run, store, top_k, expected):
    fill(run, store, [(chunk("c"), [0.0, 1.0]), (chunk("a"), [1.0, 0.0]), (chunk("b"), [1.0, 1.0])])
    assert ids(run(store.asimilarity_search(embedding=[1.0, 0.0], top_k=top_k))) == expected


def test_default_top_k_is_20(run, store):
    fill(run, store, [(chunk(str(i)), [1.0, float(i)]) for i in range(30)])
    assert len(value(run(store.asimilarity_search([1.0, 0.0])))) == 20


def test_results_are_new_records_sharing_metadata(run, store):
    c = Chunk(id="a", content="x", document_id="d", score=0.25, metadata={"k": 1})
    fill(run, store, [(c, [1.0, 0.0])])
    (found,) = value(run(store.asimilarity_search(embedding=[1.0, 0.0])))
    assert found is not c and type(found) is Chunk
    assert found.score == 1.0 and c.score == 0.25
    assert found.metadata is c.metadata
    assert (found.id, found.content, found.document_id) == ("a", "x", "d")
    assert store._chunks[0] is c


# --- filters -------------------------------------------------------------------------------------

FILTER_CASES = [
    ("none", None, {"k": 1}, True),
    ("all empty", MetadataFilter(), {}, True),
    ("must equal", MetadataFilter(must={"k": "v"}), {"k": "v"}, True),
    ("must differs", MetadataFilter(must={"k": "v"}), {"k": "w"}, False),
    ("must missing key", MetadataFilter(must={"k": "v"}), {}, False),
    ("must case-sensitive", MetadataFilter(must={"k": "v"}), {"k": "V"}, False),
    ("must null, key missing", MetadataFilter(must={"k": None}), {}, True),
    ("must null, value null", MetadataFilter(must={"k": None}), {"k": None}, True),
    ("must null, value set", MetadataFilter(must={"k": None}), {"k": 0}, False),
    ("must_not hit", MetadataFilter(must_not={"k": "v"}), {"k": "v"}, False),
    ("must_not other value", MetadataFilter(must_not={"k": "v"}), {"k": "w"}, True),
    ("must_not missing key", MetadataFilter(must_not={"k": "v"}), {}, True),
    ("must_not null, key missing", MetadataFilter(must_not={"k": None}), {}, False),
    ("should first", MetadataFilter(should={"a": 1, "b": 2}), {"a": 1}, True),
    ("should second", MetadataFilter(should={"a": 1, "b": 2}), {"b": 2}, True),
    ("should neither", MetadataFilter(should={"a": 1, "b": 2}), {"a": 2, "b": 1}, False),
    ("should empty adds nothing", MetadataFilter(must={"a": 1}, should={}), {"a": 1}, True),
    ("int meets float", MetadataFilter(must={"k": 3.0}), {"k": 3}, True),
    ("true meets 1", MetadataFilter(must={"k": 1}), {"k": True}, True),
    ("false meets 0.0", MetadataFilter(must={"k": 0.0}), {"k": False}, True),
    ("text 3 is not 3", MetadataFilter(must={"k": 3}), {"k": "3"}, False),
    ("list by contents", MetadataFilter(must={"k": [1, "a"]}), {"k": [1, "a"]}, True),
    ("dict by contents", MetadataFilter(must={"k": {"x": 1}}), {"k": {"x": 1.0}}, True),
    ("nan never equal", MetadataFilter(must={"k": math.nan}), {"k": math.nan}, False),
    ("all groups", MetadataFilter(must={"a": 1}, should={"b": 1, "c": 1}, must_not={"d": 1}),
     {"a": 1, "c": 1, "d": 2}, True),
    ("must_not beats should", MetadataFilter(should={"b": 1}, must_not={"d": 1}),
     {"b": 1, "d": 1}, False),
]


@pytest.mark.parametrize("f,metadata,expected", [c[1:] for c in FILTER_CASES],
                         ids=[c[0] for c in FILTER_CASES])
def test_filter(run, store, f, metadata, expected):
    c = chunk("x", **metadata)
    assert in_memory._matches_filter(c, f) is expected
    fill(run, store, [(chunk("other", zzz=1), [1.0]), (c, [1.0])])
    found = ids(run(store.asimilarity_search(embedding=[1.0], metadata_filter=f)))
    assert ("x" in found) is expected


def test_filter_stops_at_first_decision():
    calls = []

    class Probe:
        def __init__(self, name):
            self.name = name

        def __eq__(self, other):
            calls.append(self.name)
            return False

        def __ne__(self, other):
            calls.append(self.name)
            return True

    f = MetadataFilter(must={"a": Probe("must")}, should={"b": Probe("should")},
                       must_not={"c": Probe("must_not")})
    assert in_memory._matches_filter(chunk("x"), f) is False
    assert calls == ["must"]
    calls.clear()
    assert in_memory._matches_filter(chunk("x"), None) is True
    assert calls == []


def test_filter_skips_entries_before_scoring(run, store):
    fill(run, store, [(chunk("a", lang="en"), [1.0, 0.0]), (chunk("b", lang="de"), [1.0, 0.0]),
                      (chunk("c", lang="en"), [0.0, 1.0])])
    f = MetadataFilter(must={"lang": "en"})
    assert ids(run(store.asimilarity_search(embedding=[1.0, 0.0], top_k=1, metadata_filter=f))) == ["a"]
    f = MetadataFilter(must={"lang": "fr"})
    assert value(run(store.asimilarity_search(embedding=[1.0, 0.0], metadata_filter=f))) == []


# --- writes --------------------------------------------------------------------------------------


def test_duplicate_ids_are_stored_twice_and_deleted_together(run, store):
    first, second = chunk("dup"), chunk("dup")
    assert value(run(store.aadd_chunks([first, chunk("x"), second], [[1.0], [1.0], [2.0]]))) == [
        "dup", "x", "dup"]
    found = value(run(store.asimilarity_search(embedding=[1.0])))
    assert [c.id for c in found] == ["dup", "x", "dup"]
    assert value(run(store.adelete(["dup", "missing"]))) is None
    assert [c.id for c in store._chunks] == ["x"]
    assert store._embeddings == [[1.0]]
    assert ids(run(store.asimilarity_search(embedding=[1.0]))) == ["x"]


def test_delete_keeps_order_and_pairs(run, store):
    fill(run, store, [(chunk(str(i)), [float(i), 1.0, 0.5]) for i in range(8)])
    run(store.adelete(("1", "4", "6")))
    assert [c.id for c in store._chunks] == ["0", "2", "3", "5", "7"]
    assert store._embeddings == [[float(i), 1.0, 0.5] for i in (0, 2, 3, 5, 7)]
    fill(run, store, [(chunk("new"), [9.0])])
    assert [c.id for c in store._chunks][-1] == "new" and store._embeddings[-1] == [9.0]


def test_vectors_of_any_length_and_number_type(run, store):
    np = pytest.importorskip("numpy")
    fill(run, store, [(chunk("list"), [1, 2.5]), (chunk("tuple"), (1.0,)),
                      (chunk("array"), np.array([0.5, 0.25, 2.0])), (chunk("empty"), []),
                      (chunk("np scalars"), [np.float32(1.5), np.int64(2)])])
    assert store._embeddings == [[1.0, 2.5], [1.0], [0.5, 0.25, 2.0], [], [1.5, 2.0]]
    found = value(run(store.asimilarity_search(embedding=np.array([1.0, 2.0]), top_k=10)))
    expect = sorted(((ref_cosine([1.0, 2.0], v), i) for i, v in enumerate(store._embeddings)),
                    key=lambda m: -m[0])
    assert [c.score for c in found] == pytest.approx([s for s, _ in expect], abs=1e-12)


def test_unequal_lengths_are_refused_and_change_nothing(run, store):
    fill(run, store, [(chunk("a"), [1.0])])
    r = run(store.aadd_chunks([chunk("b"), chunk("c")], [[1.0]]))
    assert error_text(r) == "aadd_chunks got 2 chunks and 1 embeddings; each chunk needs one."
    r = run(store.aadd_chunks([chunk("b")], [[1.0], [2.0]]))
    assert error_text(r) == "aadd_chunks got 1 chunks and 2 embeddings; each chunk needs one."
    assert [c.id for c in store._chunks] == ["a"] and store._embeddings == [[1.0]]


def _blank_id_error():
    """What reading `id` of a Chunk that was never initialised gives in Python."""
    try:
        Chunk.__new__(Chunk).id
    except AttributeError as e:
        return str(e)


@pytest.mark.parametrize(
    "chunks,embeddings,message",
    [
        ([chunk("b")], [["x"]], "must be real number, not str"),
        ([chunk("b"), chunk("c")], [[1.0], [None]], "must be real number, not NoneType"),
        ([chunk("b")], [5], "'int' object is not iterable"),
        (["not a chunk"], [[1.0]], "'str' object has no attribute 'id'"),
        ([chunk("b")], [[10**400]], "int too large to convert to float"),
        (5, [], "'int' object is not iterable"),
        ([chunk("b"), Chunk(id=["c"], content="", document_id="d")], [[1.0], [2.0]],
         "unhashable type: 'list'"),
        ([Chunk.__new__(Chunk)], [[1.0]], _blank_id_error()),
    ],
    ids=["text component", "None component", "vector not iterable", "not a chunk", "huge int",
         "chunks not iterable", "unhashable id", "blank chunk"],
)
def test_failed_add_is_err_and_changes_nothing(run, store, chunks, embeddings, message):
    fill(run, store, [(chunk("a"), [1.0])])
    assert error_text(run(store.aadd_chunks(chunks, embeddings))) == message
    assert [c.id for c in store._chunks] == ["a"] and store._embeddings == [[1.0]]
    assert run(store.adelete(["a"])) == Ok(None) and store._chunks == []


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"embedding": ["x"]}, "must be real number, not str"),
        ({"embedding": None}, "'NoneType' object is not iterable"),
        ({"embedding": [1.0], "top_k": 1.5},
         "slice indices must be integers or None or have an __index__ method"),
        ({"embedding": [1.0], "metadata_filter": MetadataFilter(should=None)},
         "'NoneType' object has no attribute 'items'"),
        ({"embedding": [1.0], "metadata_filter": "f"}, "'str' object has no attribute 'must'"),
    ],
    ids=["text component", "no vector", "float top_k", "should not a mapping", "not a filter"],
)
def test_failed_search_is_err(run, store, kwargs, message):
    fill(run, store, [(chunk("a"), [1.0])])
    assert error_text(run(store.asimilarity_search(**kwargs))) == message


def test_error_text_with_lone_surrogates_is_kept(run, store):
    class Odd:
        def __eq__(self, other):
            raise ValueError("odd \ud800 value")

        __ne__ = __eq__
        __hash__ = None

    fill(run, store, [(chunk("a"), [1.0])])
    r = run(store.asimilarity_search(embedding=[1.0], metadata_filter=MetadataFilter(must={"k": Odd()})))
    assert error_text(r) == "odd \ud800 value"


def test_failed_delete_is_err_and_changes_nothing(run, store):
    fill(run, store, [(chunk("a"), [1.0])])
    assert error_text(run(store.adelete([["unhashable"]]))) == "unhashable type: 'list'"
    assert error_text(run(store.adelete(None))) == "'NoneType' object is not iterable"
    assert [c.id for c in store._chunks] == ["a"]


def test_metadata_that_is_not_a_mapping_fails_only_filtered_searches(run, store):
    bad = Chunk(id="a", content="", document_id="d", metadata=None)
    fill(run, store, [(bad, [1.0])])
    assert ids(run(store.asimilarity_search(embedding=[1.0]))) == ["a"]
    r = run(store.asimilarity_search(embedding=[1.0], metadata_filter=MetadataFilter(must={"k": 1})))
    assert error_text(r) == "'NoneType' object has no attribute 'get'"


def test_stored_lists_are_copies(run, store):
    vec = [1.0, 2.0]
    fill(run, store, [(chunk("a"), vec)])
    vec.append(3.0)
    store._chunks.clear()
    store._embeddings[0].append(9.0)
    assert [c.id for c in store._chunks] == ["a"] and store._embeddings == [[1.0, 2.0]]


# --- concurrency and re-entrance -----------------------------------------------------------------


def test_filter_code_that_changes_the_store_mid_search(run, store):
    class Sneaky:
        def __eq__(self, other):
            assert isinstance(now(store.adelete(["b"])), Ok)
            assert isinstance(now(store.aadd_chunks([chunk("late")], [[1.0, 0.0]])), Ok)
            return False

        __hash__ = None

    fill(run, store, [(chunk("a", k=Sneaky()), [1.0, 0.0]), (chunk("b", k=1), [0.0, 1.0])])
    f = MetadataFilter(must_not={"k": "x"})
    found = value(run(store.asimilarity_search(embedding=[1.0, 0.0], metadata_filter=f)))
    # judged on the entries present when the search began
    assert [(c.id, c.score) for c in found] == [("a", 1.0), ("b", 0.0)]
    assert [c.id for c in store._chunks] == ["a", "late"]
    assert store._embeddings == [[1.0, 0.0], [1.0, 0.0]]


def test_searches_on_threads_while_writing(run):
    store = InMemoryVectorStore()
    rng = random.Random(5)
    dim = 64
    vec = {}
    for i in range(3000):
        vec[str(i)] = [rng.gauss(0, 1) for _ in range(dim)]
    fill(run, store, [(chunk(k), v) for k, v in vec.items()])
    stop = threading.Event()
    failures = []

    def searcher(seed):
        r = random.Random(seed)
        while not stop.is_set():
            q = [r.gauss(0, 1) for _ in range(dim)]
            res = now(store.asimilarity_search(embedding=q, top_k=5))
            if not isinstance(res, Ok):
                failures.append(res)
                return
            for c in res.value:
                if abs(c.score - ref_cosine(q, vec[c.id])) > 1e-12:
                    failures.append((c.id, c.score))
                    return

    threads = [threading.Thread(target=searcher, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    try:
        for round_ in range(30):
            new = [str(3000 + round_ * 10 + j) for j in range(10)]
            for k in new:
                vec[k] = [rng.gauss(0, 1) for _ in range(dim)]
            now(store.aadd_chunks([chunk(k) for k in new], [vec[k] for k in new]))
            now(store.adelete([str(rng.randrange(3000)) for _ in range(20)]))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    kept = [c.id for c in store._chunks]
    assert store._embeddings == [vec[k] for k in kept]
    assert kept == sorted(kept, key=int)


# --- randomized comparison with the plain-Python algorithm ---------------------------------------


def random_filter(rng):
    def group():
        return {k: rng.choice([0, 1, 2, None, "x"]) for k in rng.sample(["a", "b", "c"], rng.randrange(3))}

    if rng.random() < 0.3:
        return None
    return MetadataFilter(must=group() if rng.random() < 0.5 else {}, should=group(),
                          must_not=group() if rng.random() < 0.5 else {})


@pytest.mark.parametrize("seed", range(8))
def test_matches_plain_python_version(run, seed):
    rng = random.Random(seed)
    store = InMemoryVectorStore()
    entries = []  # (chunk, vector) in storage order
    dim = rng.choice([3, 8, 33])
    for step in range(6):
        batch = []
        for i in range(rng.randrange(0, 60)):
            cid = f"c{rng.randrange(150)}"  # ids repeat
            meta = {k: rng.choice([0, 1, 2, "x", 1.0, True]) for k in rng.sample(["a", "b", "c"], rng.randrange(4))}
            roll = rng.random()
            if roll < 0.1 and entries:
                vec = [x * rng.choice([2.0, 0.5, 1.0]) for x in rng.choice(entries)[1]]  # exact ties
            elif roll < 0.15:
                vec = [0.0] * dim
            elif roll < 0.2:
                vec = [rng.gauss(0, 1) for _ in range(dim + rng.choice([-1, 1, 5]))]
            elif roll < 0.22:
                vec = [rng.choice([math.nan, math.inf, -math.inf])] + [rng.gauss(0, 1) for _ in range(dim - 1)]
            else:
                vec = [rng.gauss(0, 1) for _ in range(dim)]
            batch.append((Chunk(id=cid, content=cid, document_id="d", metadata=meta), vec))
        assert value(run(store.aadd_chunks([c for c, _ in batch], [v for _, v in batch]))) == [
            c.id for c, _ in batch]
        entries += batch
        if step % 2 and entries:
            gone = {rng.choice(entries)[0].id for _ in range(5)} | {"absent"}
            run(store.adelete(list(gone)))
            entries = [(c, v) for c, v in entries if c.id not in gone]
        assert repr(store._embeddings) == repr([v for _, v in entries])

        for _ in range(15):
            q = [rng.gauss(0, 1) for _ in range(dim + rng.choice([0, 0, 0, -2, 3]))]
            top_k = rng.choice([0, 1, 5, 20, 1000, -3])
            f = random_filter(rng)
            got = value(run(store.asimilarity_search(embedding=q, top_k=top_k, metadata_filter=f)))
            want = ref_search(entries, q, top_k, f)
            assert [c.id for c in got] == [c.id for _, c in want]
            assert [c.metadata for c in got] == [c.metadata for _, c in want]
            for c, (score, _) in zip(got, want):
                if math.isnan(score):
                    assert math.isnan(c.score)
                else:
                    assert c.score == pytest.approx(score, rel=0, abs=1e-12)


def test_large_store_split_over_threads_matches_plain_python_version(run):
    rng = random.Random(99)
    dim, n = 96, 12_000  # over a million components: the search runs on several threads
    vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]
    for i in range(0, n - 1, 97):
        vectors[i + 1] = [x * 2.0 for x in vectors[i]]  # exact ties across block borders
    entries = [(Chunk(id=f"c{i}", content="", document_id="d", metadata={"g": i % 3}), v)
               for i, v in enumerate(vectors)]
    store = InMemoryVectorStore()
    for i in range(0, n, 1000):
        fill(run, store, entries[i : i + 1000])
    for q, top_k, f in [
        ([rng.gauss(0, 1) for _ in range(dim)], 50, None),
        (vectors[970], 30, None),
        ([rng.gauss(0, 1) for _ in range(dim)], 40, MetadataFilter(must_not={"g": 1})),
    ]:
        got = value(run(store.asimilarity_search(embedding=q, top_k=top_k, metadata_filter=f)))
        want = ref_search(entries, q, top_k, f)
        assert [c.id for c in got] == [c.id for _, c in want]
        assert [c.score for c in got] == pytest.approx([s for s, _ in want], rel=0, abs=1e-12)


def thread_count():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.skipif(not (hasattr(os, "fork") and os.path.exists("/proc/self/status")),
                    reason="needs fork and /proc")
def test_search_in_a_forked_child_starts_its_own_threads(run):
    rng = random.Random(5)
    dim, n = 96, 6000  # several threads' worth of work
    vectors = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]
    store = InMemoryVectorStore()
    fill(run, store, [(chunk(f"c{i}"), v) for i, v in enumerate(vectors)])
    q = [rng.gauss(0, 1) for _ in range(dim)]
    before = ids(run(store.asimilarity_search(embedding=q, top_k=10)))
    threads_wanted = len(os.sched_getaffinity(0)) > 1

    def search_alone():
        alone = thread_count()
        found = ids(now(store.asimilarity_search(embedding=q, top_k=10)))
        return alone, found, thread_count()

    alone, found, after = in_forked_child(search_alone)
    assert found == before
    assert after > alone or not threads_wanted


def in_forked_child(fn, cpus=None, timeout=60):
    """fn() run in a forked child (on the processors `cpus`, when given); returns its result."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
            data = pickle.dumps(fn())
            with os.fdopen(write_end, "wb") as out:
                out.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    chunks = []
    with os.fdopen(read_end, "rb") as inp:
        os.set_blocking(inp.fileno(), False)
        while time.monotonic() < deadline:
            part = inp.read()
            if part:
                chunks.append(part)
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                chunks.append(inp.read() or b"")
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child did not finish")
    assert os.waitstatus_to_exitcode(status) == 0, "the child failed"
    return pickle.loads(b"".join(chunks))


def scored_bits(result):
    """(id, exact bits of the score) of each hit, so that NaN and -0.0 compare exactly."""
    return [(c.id, struct.pack("<d", c.score)) for c in value(result)]


@pytest.mark.skipif(not (hasattr(os, "fork") and hasattr(os, "sched_setaffinity")),
                    reason="needs fork and processor affinity")
def test_search_on_many_threads_equals_one_thread_bit_for_bit(run):
    rng = random.Random(17)
    dim, n = 64, 17_000  # over a million components: one thread per processor
    vectors = []
    for i in range(n):
        if i % 89 == 1:
            v = [x * 4.0 for x in vectors[i - 1]]  # exact ties, also across block borders
        elif i % 97 == 2:
            v = [0.0] * dim  # scores 0.0, tied with each other
        elif i % 101 == 3:
            v = [rng.choice([math.nan, math.inf, -math.inf])] + [rng.gauss(0, 1) for _ in range(dim - 1)]
        else:
            v = [rng.gauss(0, 1) for _ in range(dim)]
        vectors.append(v)
    store = InMemoryVectorStore()
    for i in range(0, n, 2000):
        fill(run, store, [(chunk(f"c{j}", g=j % 3), vectors[j]) for j in range(i, min(n, i + 2000))])
    non_finite = sum(1 for i in range(n) if i % 101 == 3 and i % 89 != 1 and i % 97 != 2)
    cases = [
        ([rng.gauss(0, 1) for _ in range(dim)], 20, None),
        (vectors[3001], 25, None),  # the best hits tie
        ([rng.gauss(0, 1) for _ in range(dim)], n - non_finite + 7, None),  # into the NaN tail
        ([0.0] * dim, 40, None),  # every score 0.0: storage order
        ([rng.gauss(0, 1) for _ in range(dim)], n, MetadataFilter(must_not={"g": 1})),
    ]

    def searches():
        return [scored_bits(now(store.asimilarity_search(embedding=q, top_k=k, metadata_filter=f)))
                for q, k, f in cases]

    many = searches()
    assert in_forked_child(searches, cpus={min(os.sched_getaffinity(0))}) == many
    assert in_forked_child(searches) == many  # the child's own pool
    tail = many[2][-7:]
    assert [i for i, _ in tail] == sorted((i for i, _ in tail), key=lambda c: int(c[1:]))
    assert all(math.isnan(struct.unpack("<d", b)[0]) for _, b in tail)


@pytest.mark.skipif(not (hasattr(os, "fork") and os.path.exists("/proc/self/status")),
                    reason="needs fork and /proc")
def test_small_search_starts_no_threads(run):
    store = InMemoryVectorStore()
    fill(run, store, [(chunk(f"c{i}"), [float(i % 7), 1.0, -float(i % 3)]) for i in range(2000)])

    def threads_around_a_search():
        before = thread_count()
        hits = ids(now(store.asimilarity_search(embedding=[1.0, 2.0, 3.0], top_k=3)))
        return before, thread_count(), hits

    before, after, hits = in_forked_child(threads_around_a_search)
    assert after == before  # too little work to wake a helper: the pool is never started
    assert hits == ids(run(store.asimilarity_search(embedding=[1.0, 2.0, 3.0], top_k=3)))


# --- the vector store contract ---------------------------------------------------------------

from contracts.vector_store import VectorStoreContract  # noqa: E402


class TestInMemoryContract(VectorStoreContract):
    registry_name = "in-memory"
    upserts = False  # a second chunk of the same id is kept beside the first

    @pytest.fixture
    def store(self):
        return InMemoryVectorStore()

    def registry_options(self):
        return {"collection": "ignored", "url": "ignored"}
