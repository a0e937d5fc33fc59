import asyncio

import pytest


@pytest.fixture
def run():
    """Runs a coroutine to its end on a fresh event loop."""
    return asyncio.run
