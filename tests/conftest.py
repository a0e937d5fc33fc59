import asyncio

import pytest

try:  # the test build's extension: serves the test-only modules (korvex._testing, ...)
    import korvex_testing  # noqa: F401
except ModuleNotFoundError:  # an installed wheel: the tests that need those modules fail or skip
    pass


@pytest.fixture
def run():
    """Runs a coroutine to its end on a fresh event loop."""
    return asyncio.run
