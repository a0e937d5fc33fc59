"""The installed package carries a type stub for every public module, and py.typed."""
import ast
import importlib
import pathlib
import sys

import pytest

import korvex

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import make_stubs  # noqa: E402

STUBS = pathlib.Path(korvex.__file__).parent / "korvex"
MODULES = make_stubs.public_modules()


def test_the_package_is_marked_typed():
    assert (STUBS / "py.typed").is_file()


def test_every_module_found_in_the_source_tree_is_served():
    names = [name for name, _ in MODULES]
    assert {"korvex", "korvex.shared.result", "korvex.infrastructure.rerankers.noop_reranker",
            "korvex.application.factories"} <= set(names)
    assert not [n for n in names if any(part.startswith("_") for part in n.split("."))]


@pytest.mark.parametrize("name, package", MODULES, ids=[name for name, _ in MODULES])
def test_each_public_module_has_a_stub_that_declares_its_exports(name, package):
    path = make_stubs.stub_path(STUBS.parent, name, package)
    assert path.is_file(), f"no stub for {name}"
    tree = ast.parse(path.read_text(encoding="utf-8"))
    declared = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.ImportFrom):
            declared.update(a.asname or a.name for a in node.names)
    exported = getattr(importlib.import_module(name), "__all__", [])
    assert [n for n in exported if n not in declared] == []


def test_operations_carry_the_port_types():
    text = (STUBS / "domain" / "interfaces" / "embedder.pyi").read_text(encoding="utf-8")
    assert ("async def embed_query(self, text: str) -> korvex.shared.result.Ok[list[float]] | "
            "korvex.shared.result.Err[korvex.shared.errors.EmbeddingError]:") in text
    text = (STUBS / "__init__.pyi").read_text(encoding="utf-8")
    assert "def from_config(path_or_dict: str | os.PathLike[str] | Mapping[str, Any]) -> " \
        "application.agents.rag_agent.RAGAgent:" in text
