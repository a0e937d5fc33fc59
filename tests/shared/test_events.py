import dataclasses
import inspect
import sys

import pytest

import korvex._testing_records as R
import korvex.shared.events as ev

RECORDS = {
    "NodeStarted": ["node_name", "run_id"],
    "NodeCompleted": ["node_name", "run_id", "duration_ms"],
    "ConditionalRouteSelected": ["src", "selected", "run_id"],
    "GraphCompleted": ["run_id", "steps", "duration_ms"],
    "CheckpointSaveFailedWarning": ["thread_id", "reason"],
    "LLMFallbackEvent": ["provider_tried", "provider_next", "reason", "run_id"],
    "RetrievalCompleted": ["run_id", "chunks_found", "duration_ms"],
    "RerankCompleted": ["run_id", "chunks_in", "chunks_out", "duration_ms"],
    "GenerationCompleted": ["run_id", "tokens_used", "duration_ms"],
    "PipelineWarning": ["message", "stage"],
}

TYPES = {"node_name": "str", "run_id": "str", "duration_ms": "float", "src": "str",
         "selected": "str", "steps": "int", "thread_id": "str", "reason": "str",
         "provider_tried": "str", "provider_next": "str", "chunks_found": "int",
         "chunks_in": "int", "chunks_out": "int", "tokens_used": "int", "message": "str",
         "stage": "str"}


def test_public_names_in_order():
    assert ev.__all__ == [
        "PipelineEventBus", "NodeStarted", "NodeCompleted", "StageStarted", "StageCompleted",
        "ConditionalRouteSelected", "GraphCompleted", "CheckpointSaveFailedWarning",
        "LLMFallbackEvent", "RetrievalCompleted", "RerankCompleted", "GenerationCompleted",
        "PipelineWarning",
    ]
    assert "Handler" not in ev.__all__


def test_stage_aliases_are_the_node_types():
    assert ev.StageStarted is ev.NodeStarted and ev.StageCompleted is ev.NodeCompleted
    assert type(ev.StageStarted(node_name="n", run_id="r")) is ev.NodeStarted


@pytest.mark.parametrize("name,fields", RECORDS.items(), ids=list(RECORDS))
def test_record_shape(name, fields):
    cls = getattr(ev, name)
    assert cls.__module__ == "korvex.shared.events" and cls.__bases__ == (object,)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
               for f in dataclasses.fields(cls))
    assert cls.__match_args__ == tuple(fields)
    sig = ", ".join(f"{f}: {TYPES[f]}" for f in fields)
    assert cls.__doc__ == f"{name}({sig})"
    assert str(inspect.signature(cls)) == "(" + ", ".join(
        f"{f}: '{TYPES[f]}'" for f in fields) + ") -> None"

    values = [f"v{i}" for i in range(len(fields))]
    by_pos, by_name = cls(*values), cls(**dict(zip(fields, values)))
    assert by_pos == by_name and hash(by_pos) == hash(tuple(values))
    assert repr(by_pos) == f"{name}(" + ", ".join(f"{f}={v!r}" for f, v in zip(fields, values)) + ")"

    with pytest.raises(TypeError) as exc:
        cls(*values[:-1])
    assert str(exc.value) == (
        f"{name}.__init__() missing 1 required positional argument: '{fields[-1]}'")
    with pytest.raises(dataclasses.FrozenInstanceError) as exc:
        setattr(by_pos, fields[0], "other")
    assert str(exc.value) == f"cannot assign to field '{fields[0]}'"


def test_missing_fields_message():
    with pytest.raises(TypeError) as exc:
        ev.NodeCompleted()
    assert str(exc.value) == ("NodeCompleted.__init__() missing 3 required positional arguments: "
                              "'node_name', 'run_id', and 'duration_ms'")


def test_equality_by_type_and_fields():
    a = ev.NodeStarted(node_name="n", run_id="r")
    assert a == ev.NodeStarted("n", "r") and a != ev.NodeStarted("n", "other")
    assert a != ev.CheckpointSaveFailedWarning(thread_id="n", reason="r")

    class Derived(ev.NodeStarted):
        pass

    assert Derived("n", "r") != a and type(Derived("n", "r")) is not ev.NodeStarted


def test_no_validation():
    e = ev.GraphCompleted(run_id=None, steps="many", duration_ms=[1])
    assert (e.run_id, e.steps, e.duration_ms) == (None, "many", [1])
    w = ev.PipelineWarning(message="low confidence", stage="GeneratorStage")
    assert (w.message, w.stage) == ("low confidence", "GeneratorStage")


def test_cpp_constructors():
    made = R.events_api()
    assert made == (
        ev.NodeStarted(node_name="a", run_id="r"),
        ev.NodeCompleted(node_name="a", run_id="r", duration_ms=1.5),
        ev.ConditionalRouteSelected(src="a", selected="b", run_id="r"),
        ev.GraphCompleted(run_id="r", steps=3, duration_ms=2.5),
        ev.CheckpointSaveFailedWarning(thread_id="a", reason="b"),
        ev.LLMFallbackEvent(provider_tried="a", provider_next="b", reason="why", run_id="r"),
        ev.PipelineWarning(message="a", stage="b"),
    )
    assert type(made[3].steps) is int and type(made[3].duration_ms) is float


def test_records_made_from_cpp_reuse_freed_memory_safely():
    import gc

    warm = [R.make(ev.NodeStarted, "n", "r") for _ in range(64)]
    del warm

    def churn(n):
        good = 0
        for i in range(n):
            e = R.make(ev.NodeStarted, f"n{i % 3}", "r")
            good += (type(e) is ev.NodeStarted and gc.is_tracked(e)
                     and e == ev.NodeStarted(node_name=f"n{i % 3}", run_id="r"))
        return good

    type_refs = sys.getrefcount(ev.NodeStarted)
    blocks = sys.getallocatedblocks()
    good = churn(5000)
    grown = sys.getallocatedblocks() - blocks
    refs = sys.getrefcount(ev.NodeStarted) - type_refs
    assert (good, refs) == (5000, 0) and grown < 50

    class Sub(ev.NodeStarted):
        pass

    subs = [Sub("s", "r") for _ in range(40)]
    del subs
    assert type(R.make(ev.NodeStarted, "a", "r")) is ev.NodeStarted

    chain = None  # non-leaf fields take the nesting-safe path
    for i in range(200_000):
        chain = R.make(ev.NodeStarted, chain, "r")
    del chain
