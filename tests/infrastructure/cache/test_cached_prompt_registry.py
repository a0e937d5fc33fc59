"""CachedPromptRegistry and the cache package: TTL by monotonic stamps that hits never renew,
failures never cached, and a package that loads only on demand and registers nothing."""

import subprocess
import sys
import time

import pytest

from korvex.domain.entities.prompt import PromptTemplate
from korvex.infrastructure.cache import CachedPromptRegistry
from korvex.shared.errors import PromptError
from korvex.shared.result import Err, Ok


class Inner:
    """A prompt registry that records its calls; `answer` overrides what get returns."""

    def __init__(self):
        self.templates = {"p": PromptTemplate(name="p", template="T")}
        self.gets, self.registered = [], []
        self.answer = None
        self.raise_on_register = None

    def get(self, name):
        self.gets.append(name)
        if self.answer is not None:
            return self.answer
        if name in self.templates:
            return Ok(self.templates[name])
        return Err(PromptError(f"Prompt '{name}' not found."))

    def register(self, template):
        if self.raise_on_register:
            raise self.raise_on_register
        self.registered.append(template)
        self.templates[template.name] = template


class Clock:
    def __init__(self):
        self.now = 50.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "monotonic", c)
    return c


def test_surface():
    reg = CachedPromptRegistry(Inner())
    assert reg._ttl == 300 and reg.cache_size() == 0 and reg._cache == {}
    assert CachedPromptRegistry.__doc__.startswith(
        "Decorator that caches prompt lookups with a configurable TTL.")
    assert CachedPromptRegistry.invalidate.__doc__.endswith(
        "Force the next get() to re-fetch from the inner registry.")
    assert CachedPromptRegistry.__module__ == "korvex.infrastructure.cache.cached_prompt_registry"


def test_ttl_expiry_is_strict_and_not_renewed_by_hits(clock):
    inner = Inner()
    reg = CachedPromptRegistry(inner)
    first = reg.get("p")
    for _ in range(299):
        clock.now += 1.0  # read every second: the stamp stays
        assert reg.get("p").value is first.value
    clock.now += 0.9
    assert reg.get("p").value is first.value and inner.gets == ["p"]
    clock.now += 0.1  # exactly 300 s after the store
    assert reg.get("p") == first and inner.gets == ["p", "p"]
    assert reg._cache["p"][1] == clock.now


@pytest.mark.parametrize("ttl", [0, -1])
def test_zero_or_negative_ttl_caches_forever(clock, ttl):
    inner = Inner()
    reg = CachedPromptRegistry(inner, ttl_seconds=ttl)
    reg.get("p")
    clock.now += 1e9
    reg.get("p")
    assert inner.gets == ["p"]
    reg.invalidate("p")
    reg.get("p")
    assert inner.gets == ["p", "p"]


def test_failures_pass_unchanged_and_are_not_cached(clock):
    inner = Inner()
    reg = CachedPromptRegistry(inner, ttl_seconds=10)
    missing = reg.get("nope")
    assert type(missing) is Err and str(missing.error) == "Prompt 'nope' not found."
    assert reg.cache_size() == 0
    reg.get("nope")
    assert inner.gets == ["nope", "nope"]
    # A stale entry whose refresh fails stays, still stale.
    reg.get("p")
    clock.now += 10
    inner.answer = Err(PromptError("down"))
    assert reg.get("p") is inner.answer and reg.cache_size() == 2 - 1
    assert reg._cache["p"][1] == 50.0
    inner.answer = None
    inner.templates.pop("p")
    inner.get = lambda name: (_ for _ in ()).throw(RuntimeError("registry crashed"))
    with pytest.raises(RuntimeError, match="registry crashed"):
        reg.get("p")
    assert reg.cache_size() == 1


def test_register_calls_inner_first_then_caches():
    inner = Inner()
    reg = CachedPromptRegistry(inner)
    t = PromptTemplate(name="new", template="N")
    reg.register(t)
    assert inner.registered == [t]
    assert reg.get("new").value is t and inner.gets == []
    inner.raise_on_register = ValueError("read-only")
    with pytest.raises(ValueError, match="read-only"):
        reg.register(PromptTemplate(name="other", template="O"))
    assert "other" not in reg._cache


def test_entry_is_stored_under_the_requested_name():
    inner = Inner()
    inner.answer = Ok(PromptTemplate(name="real-name", template="X"))
    reg = CachedPromptRegistry(inner)
    reg.get("alias")
    assert list(reg._cache) == ["alias"]


def test_invalidate_and_clear(clock):
    inner = Inner()
    reg = CachedPromptRegistry(inner, ttl_seconds=5)
    reg.invalidate("never-cached")
    reg.register(PromptTemplate(name="q", template="Q"))
    reg.get("p")
    clock.now += 10
    assert reg.cache_size() == 2
    reg.invalidate("p")
    assert list(reg._cache) == ["q"]
    reg.clear_cache()
    assert reg.cache_size() == 0


def test_package_loads_on_demand_and_registers_nothing():
    code = (
        "import sys, korvex\n"
        "from korvex.shared.registry import AdapterRegistry as A\n"
        "kinds = ('llm', 'embedder', 'vector_store', 'reranker', 'chunker', 'retriever')\n"
        "before = {k: getattr(A, k)().names() for k in kinds}\n"
        "print(any(m.startswith('korvex.infrastructure.cache') for m in sys.modules))\n"
        "import korvex.infrastructure.cache as c\n"
        "print(c.__all__, c.__doc__)\n"
        "print(before == {k: getattr(A, k)().names() for k in kinds})\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["False", "['CachedEmbedder', 'CachedPromptRegistry'] None", "True"]
