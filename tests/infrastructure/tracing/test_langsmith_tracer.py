"""LangSmithTracer: three no-op handlers on an event bus, and a real langsmith client it never uses."""

import sys

import pytest

from korvex.shared.events import (CheckpointSaveFailedWarning, ConditionalRouteSelected,
                                  GraphCompleted, NodeCompleted, NodeStarted, PipelineEventBus)
from servers.langsmith_server import LangSmithServer

TRACED = [NodeStarted, NodeCompleted, GraphCompleted]


@pytest.fixture
def hub(monkeypatch):
    server = LangSmithServer()
    monkeypatch.setenv("LANGSMITH_ENDPOINT", server.url)
    monkeypatch.setenv("LANGSMITH_TRACING", "false")
    for name in ("LANGSMITH_API_KEY", "LANGCHAIN_API_KEY", "LANGCHAIN_ENDPOINT"):
        monkeypatch.delenv(name, raising=False)
    yield server
    server.close()


def test_missing_library_raises_the_install_error(monkeypatch):
    from korvex.infrastructure.tracing import LangSmithTracer

    monkeypatch.setitem(sys.modules, "langsmith", None)
    with pytest.raises(ImportError,
                       match=r"^Install 'langsmith' to use LangSmithTracer\.$") as info:
        LangSmithTracer()
    assert isinstance(info.value.__cause__, ImportError)


def test_package_offers_only_the_tracer():
    import korvex.infrastructure.tracing as tracing
    from korvex.infrastructure.tracing.langsmith_tracer import LangSmithTracer

    assert tracing.__all__ == ["LangSmithTracer"] and tracing.LangSmithTracer is LangSmithTracer
    assert tracing.__doc__ is None
    assert "Observer" in LangSmithTracer.__doc__


@pytest.mark.client
def test_defaults_and_key(hub):
    from korvex.infrastructure.tracing import LangSmithTracer

    plain = LangSmithTracer()
    assert plain._project == "korvex" and plain._client.api_key is None
    keyed = LangSmithTracer(project_name="p", api_key="ls-secret")
    assert keyed._project == "p" and keyed._client.api_key == "ls-secret"
    assert "ls-secret" not in repr(keyed)


@pytest.mark.client
def test_attach_subscribes_three_handlers_that_do_nothing(hub, run):
    from korvex.infrastructure.tracing import LangSmithTracer

    tracer = LangSmithTracer()
    bus = PipelineEventBus()
    tracer.attach(bus)
    tracer.attach(bus)
    assert list(bus._handlers) == TRACED
    for cls, name in zip(TRACED, ["_on_node_started", "_on_node_completed",
                                  "_on_graph_completed"]):
        assert bus._handlers[cls] == [getattr(tracer, name)] * 2
    for other in (ConditionalRouteSelected, CheckpointSaveFailedWarning):
        assert other not in bus._handlers
    hub.requests.clear()

    async def emit_all():
        await bus.emit(NodeStarted(node_name="n", run_id="r"))
        await bus.emit(NodeCompleted(node_name="n", run_id="r", duration_ms=1.0))
        await bus.emit(GraphCompleted(run_id="r", steps=1, duration_ms=2.0))
        return await tracer._on_node_started(NodeStarted(node_name="n", run_id="r"))

    assert run(emit_all()) is None
    # The client may still send its own server-info probe from a thread of its own; the
    # handlers send nothing.
    assert [r for r in hub.requests if r.path != "/info"] == []
