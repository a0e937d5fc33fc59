import pytest


class RecordingBus:
    """A bus that records every event; `fail_on` names an event type whose emit raises."""

    def __init__(self, fail_on=None, error=None):
        self.events = []
        self.fail_on = fail_on
        self.error = error or RuntimeError("handler failed")

    async def emit(self, event):
        self.events.append(event)
        if self.fail_on is not None and type(event).__name__ == self.fail_on:
            raise self.error

    def names(self):
        return [type(e).__name__ for e in self.events]


class FakeCheckpointer:
    """Keeps states in a dict and logs every call."""

    def __init__(self, stored=None, fail_get=None, fail_put=None):
        self.store = dict(stored or {})
        self.calls = []
        self.fail_get = fail_get
        self.fail_put = fail_put

    async def aget(self, thread_id):
        self.calls.append(("aget", thread_id))
        if self.fail_get:
            raise self.fail_get
        return self.store.get(thread_id)

    async def aput(self, thread_id, state):
        self.calls.append(("aput", thread_id, state))
        if self.fail_put:
            raise self.fail_put
        self.store[thread_id] = state

    async def adelete(self, thread_id):
        self.store.pop(thread_id, None)


@pytest.fixture
def bus():
    return RecordingBus()
