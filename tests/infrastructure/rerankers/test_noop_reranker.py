"""NoOpReranker: threshold, stable order by the chunks' own scores, cut to top_n."""

import importlib
import subprocess
import sys

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.interfaces.reranker import BaseReranker
from korvex.shared.result import Ok


def chunks(*scores):
    return [Chunk(id=f"c{i}", content="", document_id="d", score=s) for i, s in enumerate(scores)]


@pytest.fixture(scope="module")
def NoOpReranker():
    return importlib.import_module("korvex.infrastructure.rerankers.noop_reranker").NoOpReranker


def rerank(run, reranker, given, **kw):
    result = run(reranker.arerank(query=kw.pop("query", "q"), chunks=given, **kw))
    assert type(result) is Ok
    return result.value


@pytest.mark.parametrize(
    "scores,top_n,threshold,expected",
    [
        ([], 5, 0.0, []),
        ([0.2, 0.9, 0.5], 2, 0.3, [1, 2]),
        ([0.0, -0.1, 0.3], 5, 0.0, [2, 0]),
        ([0.5, 0.5], 5, 0.5, [0, 1]),
        ([0.1, 0.2], 5, 0.3, []),
        ([0.0, 0.0, 0.0], 5, 0.0, [0, 1, 2]),
        ([0.3, 0.7, 0.3, 0.7, 0.3], 5, 0.0, [1, 3, 0, 2, 4]),
        ([0.3, 0.7, 0.5], 0, 0.0, []),
        ([0.3, 0.7, 0.5], 99, 0.0, [1, 2, 0]),
        ([0.3, 0.7, 0.5], -1, 0.0, [1, 2]),
        ([1, 2.5, True, float("inf")], 9, 1, [3, 1, 0, 2]),
        ([float("nan"), 0.4], 9, 0.0, [1]),
    ],
    ids=["empty", "threshold then cut", "default threshold keeps 0.0", "equal to threshold",
         "all below", "all zero keep order", "ties keep input order", "top_n 0", "top_n large",
         "negative top_n", "ints and bools", "nan dropped"],
)
def test_rerank(run, NoOpReranker, scores, top_n, threshold, expected):
    given = chunks(*scores)
    before = list(given)
    result = rerank(run, NoOpReranker(), given, top_n=top_n, score_threshold=threshold)
    assert [c.id for c in result] == [f"c{i}" for i in expected]
    assert all(any(r is g for g in before) for r in result)  # the very records, scores as given
    assert given == before and all(a is b for a, b in zip(given, before))


def test_default_threshold_and_query_unused(run, NoOpReranker):
    given = chunks(-0.5, 0.0, 0.2)
    r = NoOpReranker()
    first = run(r.arerank("", given, 5))
    second = run(r.arerank(query="anything else", chunks=given, top_n=5))
    assert [c.id for c in first.value] == [c.id for c in second.value] == ["c2", "c1"]


def test_scores_that_do_not_compare_raise(run, NoOpReranker):
    given = chunks(0.5, 0.5)
    given[1].score = "high"
    with pytest.raises(TypeError):
        run(NoOpReranker().arerank(query="q", chunks=given, top_n=2))


def test_scores_whose_order_is_inconsistent_still_sort_safely(run, NoOpReranker):
    rng = __import__("random").Random(3)

    class Fickle:
        def __ge__(self, other):
            return True

        def __lt__(self, other):
            return rng.random() < 0.5

    for _ in range(50):
        given = chunks(*[Fickle() for _ in range(64)])
        result = rerank(run, NoOpReranker(), given, top_n=64)
        assert sorted(c.id for c in result) == sorted(c.id for c in given)


def test_surface(NoOpReranker):
    module = sys.modules["korvex.infrastructure.rerankers.noop_reranker"]
    assert module.__all__ == ["NoOpReranker"]
    assert issubclass(NoOpReranker, BaseReranker)
    assert "Null Object" in NoOpReranker.__doc__ and "Strategy" in NoOpReranker.__doc__


def test_registered_only_once_its_module_is_loaded():
    code = (
        "import korvex.infrastructure.rerankers\n"
        "from korvex.shared.registry import AdapterRegistry\n"
        "from korvex.shared.errors import RegistryError\n"
        "reg = AdapterRegistry.reranker()\n"
        "try:\n"
        "    reg.create('noop')\n"
        "except RegistryError as e:\n"
        "    print(str(e) == \"Unknown Reranker 'noop'. Available: \" + str(reg.names()))\n"
        "import korvex.infrastructure.rerankers.noop_reranker as m\n"
        "print(type(reg.create('noop')) is m.NoOpReranker, reg.create('noop') is not reg.create('noop'))\n"
        "print(type(reg.create('noop', model='', api_key='')).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "True", "True True", "NoOpReranker"]
