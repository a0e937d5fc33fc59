"""help() and inspect show a signature and a docstring for every public function and method of
every korvex module, including modules added later: the modules are found as the stubs find
them, not listed here."""
import enum
import importlib
import inspect
import pathlib
import pydoc
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import make_stubs  # noqa: E402

MODULES = [name for name, _ in make_stubs.public_modules()]


def routines(module_name):
    """(qualified name, object) of each public function and method the module exports."""
    module = importlib.import_module(module_name)
    for name in getattr(module, "__all__", []):
        obj = getattr(module, name)
        where = f"{module_name}.{name}"
        if inspect.isclass(obj):
            if issubclass(obj, (BaseException, enum.Enum)) or obj.__module__ != module_name:
                continue
            for attr, raw in vars(obj).items():
                if attr.startswith("_"):
                    continue
                value = getattr(obj, attr)
                if inspect.isroutine(value) or isinstance(raw, (staticmethod, classmethod)) \
                        or type(value).__name__ == "AsyncFunction":
                    yield f"{where}.{attr}", value
        elif inspect.isroutine(obj) or type(obj).__name__ == "AsyncFunction":
            if getattr(obj, "__module__", module_name) == module_name:
                yield where, obj


def classes(module_name):
    module = importlib.import_module(module_name)
    for name in getattr(module, "__all__", []):
        obj = getattr(module, name)
        if inspect.isclass(obj) and obj.__module__ == module_name:
            yield f"{module_name}.{name}", obj


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_routine_has_a_signature_and_a_docstring(module_name):
    faults = []
    for where, fn in routines(module_name):
        try:
            inspect.signature(fn)
        except (TypeError, ValueError):
            faults.append(f"{where}: no signature")
        if not (inspect.getdoc(fn) or "").strip():
            faults.append(f"{where}: no docstring")
    assert faults == []


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_class_has_a_docstring(module_name):
    assert [where for where, cls in classes(module_name) if not (cls.__doc__ or "").strip()] == []


def test_help_shows_static_methods_with_their_signature():
    from korvex import RAG

    text = pydoc.render_doc(RAG, renderer=pydoc.plaintext)
    assert "<nanobind" not in text
    # pydoc of 3.13 spreads a long signature over several lines.
    flat = "".join(text.replace("|", " ").split())
    assert "from_config(path_or_dict)" in flat
    assert "quickstart(store,llm='openai',embedder='openai',reranker=None" in flat
    direct = pydoc.render_doc(RAG.from_config, renderer=pydoc.plaintext)
    assert "from_config(path_or_dict)\n    Build a RAGAgent" in direct
    # Still plain functions: no binding to an instance.
    assert RAG().graph is RAG.graph
