"""No call from Python may crash the interpreter: a sweep over every class of every korvex module.

Every class (records, ports, adapters, errors, ...) is built with `T.__new__(T)`, the instance
that never ran `__init__`, and every method and property of the class is called on it; every
method and property is also called with a foreign `self` (a plain object, a record of another
type, a constructed native object of another class). The modules are read from the package's
own module table and the test extension's, so modules added later are swept without changes here.

Probes run in forked children, many per child. Any outcome is fine (a value, an exception)
except a crash or a hang: a child that dies is run again probe by probe, to name the culprit.
"""

import asyncio
import copy
import importlib
import inspect
import pickle

import pytest
from child import run_batch

import korvex._testing as kt

BATCH = 400
BATCH_TIMEOUT = 300.0
PROBE_TIMEOUT = 30.0


def _label(cls):
    module = vars(cls).get("__module__")  # the bridge's types show a descriptor there
    return f"{module if isinstance(module, str) else 'korvex._runtime'}.{cls.__qualname__}"


def _korvex_classes():
    """Every class defined by a korvex module, once, in a stable order."""
    seen, out = set(), []
    for name in kt.module_names():
        module = importlib.import_module(name)
        for value in vars(module).values():
            if (isinstance(value, type) and id(value) not in seen
                    and str(getattr(value, "__module__", "")).startswith("korvex")):
                seen.add(id(value))
                out.append(value)
    # The bridge's own types are only ever met as values.
    from korvex.shared.events import PipelineEventBus
    coro = kt.value(1)
    gen = kt.squares(1)
    anext_ = gen.__anext__()
    for value in (coro, gen, anext_, PipelineEventBus.emit):
        if id(type(value)) not in seen:
            seen.add(id(type(value)))
            out.append(type(value))
    coro.close()
    anext_.close()
    return sorted(out, key=_label)


def _names(cls):
    """The attributes to call: public names, and the single-underscore names that a korvex
    class of its MRO defines itself."""
    names = {n for n in dir(cls) if not n.startswith("_")}
    for base in cls.__mro__:
        if str(getattr(base, "__module__", "")).startswith("korvex"):
            names.update(n for n in vars(base) if n.startswith("_") and not n.startswith("__"))
    return sorted(names)


def _arguments(fn, value):
    """Positional and keyword arguments that fill every required parameter with `value`, or
    None when the signature cannot be read."""
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    args, kwargs = [], {}
    for p in sig.parameters.values():
        if p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if p.kind == p.KEYWORD_ONLY:
            kwargs[p.name] = value
        else:
            args.append(value)
    return args, kwargs


def _finish(result):
    """Drives what a call returned: a coroutine to its end, an async iterator a few steps."""
    if inspect.isawaitable(result) and hasattr(result, "send"):
        async def drive():
            return await asyncio.wait_for(result, 5)
        return asyncio.run(drive())
    if hasattr(type(result), "__anext__"):
        async def read():
            try:
                for _ in range(3):
                    await asyncio.wait_for(result.__anext__(), 5)
            finally:
                if hasattr(result, "aclose"):
                    await result.aclose()
        return asyncio.run(read())
    return None


def _call(target, value):
    """Calls `target` with every required parameter set to `value` (or with no arguments and
    with one when its signature is unknown) and drives the result."""
    forms = _arguments(target, value)
    for args, kwargs in [forms] if forms else [([], {}), ([value], {})]:
        try:
            _finish(target(*args, **kwargs))
        except Exception:  # noqa: BLE001 - an exception is a sound outcome
            pass


def _protocol_probes(instance):
    """The object protocols that C++ implements for records and native objects."""
    ops = {
        "repr": repr, "str": str, "hash": hash, "bool": bool, "len": len, "iter": iter,
        "eq": lambda o: o == o, "ne": lambda o: o != object(), "copy": copy.copy,
        "deepcopy": copy.deepcopy, "pickle": pickle.dumps, "dir": dir,
    }
    return [(name, (lambda op=op: op(instance))) for name, op in ops.items()]


ARGUMENT_VALUES = (None, object())


def _probes():
    """(label, callable) for every probe of the sweep."""
    from korvex.shared.result import Ok

    foreign_selves = [("object", object), ("record", lambda: Ok(None)), ("native", kt.Thing)]
    probes = []
    for cls in _korvex_classes():
        label = _label(cls)
        try:
            blank = cls.__new__(cls)
        except Exception:  # noqa: BLE001 - abstract ports, enums, protocols refuse
            blank = None
        probes.append((f"{label}.__new__", lambda cls=cls: cls.__new__(cls)))
        names = _names(cls)
        if blank is not None:
            for op, probe in _protocol_probes(blank):
                probes.append((f"{label} blank {op}", probe))
            for name in names:
                def on_blank(blank=blank, name=name):
                    attr = getattr(blank, name)
                    if callable(attr) and not isinstance(attr, type):
                        for value in ARGUMENT_VALUES:
                            _call(attr, value)
                probes.append((f"{label}.{name} on a blank instance", on_blank))
        for name in names:
            raw = inspect.getattr_static(cls, name, None)
            if raw is None or isinstance(raw, (staticmethod, type)) or not hasattr(raw, "__get__"):
                continue
            for who, make in foreign_selves:
                def on_foreign(raw=raw, make=make):
                    other = make()
                    attr = raw.__get__(other, type(other))
                    if callable(attr) and not isinstance(attr, type):
                        for value in ARGUMENT_VALUES:
                            _call(attr, value)
                probes.append((f"{label}.{name} with a foreign self ({who})", on_foreign))
    return probes


def _sweep(probes):
    """Runs `probes` in batches; returns [(label, reason)] of the ones that crashed or hung."""
    failures = []
    for start in range(0, len(probes), BATCH):
        batch = probes[start:start + BATCH]
        _, failure = run_batch([p for _, p in batch], timeout=BATCH_TIMEOUT)
        if failure is None:
            continue
        # Name every culprit: the probe that was running may be the victim of an earlier one.
        for label, probe in batch:
            _, alone = run_batch([probe], timeout=PROBE_TIMEOUT)
            if alone is not None:
                failures.append((label, alone[1]))
        if not failures:
            index, reason = failure
            failures.append((batch[index][0] if index is not None else "batch", reason))
    return failures


def test_sweep_covers_every_module_of_the_table():
    classes = _korvex_classes()
    modules = {_label(c).rsplit(".", 1)[0] for c in classes}
    assert "korvex.infrastructure.vector_stores.in_memory" in modules
    assert "korvex.domain.entities.chunk" in modules
    assert len(kt.module_names()) == len(set(kt.module_names()))


def test_no_call_crashes_the_interpreter():
    probes = _probes()
    failures = _sweep(probes)
    assert failures == [], "\n".join(f"{label}: {reason}" for label, reason in failures)
