import pytest
from fakes import make_state
from pydantic import BaseModel

from korvex.application.stages import AggregatorStage, DefaultMerger
from korvex.application.stages.aggregator import BaseMerger
from korvex.domain.entities import AgentResponse


class Model(BaseModel):
    x: int = 1


R = AgentResponse


@pytest.mark.parametrize(
    "entries, expected",
    [
        ([], ""),
        ([ValueError("a"), KeyError("b")], ""),
        ([R(), R(metadata={"error": "boom"})], ""),
        ([R(output="a"), R(output=""), R(output="b")], "a\n\n\n\nb"),
        ([R(output=" only \n")], " only \n"),
        ([R(output=Model(), structured=Model()), R(output="t")], "t"),
        ([RuntimeError("x"), R(output="1"), "plain text", None, R(output="2")], "1\n\n2"),
    ],
    ids=["empty", "all-exceptions", "no-text", "empty-text-counts", "single",
         "structured-skipped", "mixed"],
)
def test_default_merger(run, entries, expected):
    assert DefaultMerger().merge(entries) == expected
    state = make_state()
    state.parallel_results = entries
    state.answer = "earlier"
    assert run(AggregatorStage().run(state)) is state
    assert state.answer == expected
    assert state.parallel_results is entries


def test_each_stage_owns_its_default_merger():
    a, b = AggregatorStage(), AggregatorStage()
    assert type(a._merger) is DefaultMerger and a._merger is not b._merger
    assert isinstance(a._merger, BaseMerger)


def test_custom_merger_receives_the_list_itself(run):
    seen = []

    class Counting(BaseMerger):
        def merge(self, results):
            seen.append(results)
            return f"{len(results)} results"

    merger = Counting()
    stage = AggregatorStage(merger=merger)
    assert stage._merger is merger
    state = make_state()
    state.parallel_results = [R(output="a"), R(output="b")]
    run(stage.run(state))
    assert seen[0] is state.parallel_results and state.answer == "2 results"


def test_merger_error_keeps_the_answer(run):
    class Broken(BaseMerger):
        def merge(self, results):
            raise ValueError("cannot merge")

    state = make_state()
    state.answer = "kept"
    with pytest.raises(ValueError, match="^cannot merge$"):
        run(AggregatorStage(Broken()).run(state))
    assert state.answer == "kept"


def test_base_merger_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        BaseMerger()

    class Incomplete(BaseMerger):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()
