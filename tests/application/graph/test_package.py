import importlib
import subprocess
import sys

import korvex.application.graph as pkg

NAMES = [
    "GraphBuilder", "CompiledGraph", "overwrite", "append", "extend", "merge_dict",
    "add_messages", "Edge", "ConditionalEdge", "node", "START", "END", "RAGState",
    "IndexingContext", "merge_state",
]
MODULES = {
    "GraphBuilder": "builder", "CompiledGraph": "compiled", "overwrite": "channels",
    "append": "channels", "extend": "channels", "merge_dict": "channels",
    "add_messages": "channels", "Edge": "edges", "ConditionalEdge": "edges", "node": "node",
    "START": "node", "END": "node", "RAGState": "state", "IndexingContext": "state",
    "merge_state": "state",
}


def test_public_names_in_order():
    assert pkg.__all__ == NAMES


def test_names_are_the_module_objects():
    for name in NAMES:
        module = importlib.import_module(f"korvex.application.graph.{MODULES[name]}")
        assert getattr(pkg, name) is getattr(module, name)
    assert (pkg.START, pkg.END) == ("__start__", "__end__")


def test_private_names_stay_in_their_modules():
    for name in ("Router", "_FunctionNode", "_get_reducer", "S"):
        assert name not in pkg.__all__


def test_loading_the_package_loads_the_six_modules():
    code = (
        "import sys, korvex.application.graph\n"
        "mods = ['builder', 'channels', 'compiled', 'edges', 'node', 'state']\n"
        "print(all('korvex.application.graph.' + m in sys.modules for m in mods))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
