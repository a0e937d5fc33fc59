import pytest

from servers.langsmith_server import LangSmithServer


@pytest.fixture(scope="module")
def hub_server():
    server = LangSmithServer()
    yield server
    server.close()


@pytest.fixture
def hub(hub_server, monkeypatch):
    """The fake LangSmith API, emptied, with the langsmith client's settings pointed at it."""
    hub_server.prompts.clear()
    hub_server.requests.clear()
    monkeypatch.setenv("LANGSMITH_ENDPOINT", hub_server.url)
    monkeypatch.setenv("LANGSMITH_TRACING", "false")
    for name in ("LANGSMITH_API_KEY", "LANGCHAIN_API_KEY", "LANGCHAIN_ENDPOINT"):
        monkeypatch.delenv(name, raising=False)
    return hub_server
