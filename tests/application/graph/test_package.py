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


def _operations():
    from korvex.application.graph import (
        CompiledGraph, ConditionalEdge, GraphBuilder, add_messages, append, extend, merge_dict,
        merge_state, node, overwrite,
    )

    n = importlib.import_module("korvex.application.graph.node")
    s = importlib.import_module("korvex.application.graph.state")
    return [
        (GraphBuilder.add_node, "(self, name, node)"),
        (GraphBuilder.add_edge, "(self, src, dst)"),
        (GraphBuilder.add_conditional_edges, "(self, src, router, mapping)"),
        (GraphBuilder.set_entry_point, "(self, name)"),
        (GraphBuilder.set_finish_point, "(self, name)"),
        (GraphBuilder.linear_rag_preset, "(self, retriever, reranker, llm)"),
        (GraphBuilder.corrective_rag_preset,
         "(self, retriever, grader, rewriter, generator, router)"),
        (GraphBuilder.agentic_rag_preset, "(self, tools, agent, tool_router)"),
        (GraphBuilder.compile, "(self, checkpointer=None, max_steps=50, event_bus=None)"),
        (GraphBuilder._validate, "(self, max_steps)"),
        (GraphBuilder._reachable_nodes, "(self)"),
        (CompiledGraph.__init__,
         "(self, nodes, edges, conditional_edges, checkpointer, max_steps, event_bus)"),
        (CompiledGraph.ainvoke, "(self, state, *, thread_id=None)"),
        (CompiledGraph.astream, "(self, state, *, thread_id=None)"),
        (CompiledGraph._next, "(self, current, state, run_id)"),
        (CompiledGraph._emit, "(self, event)"),
        (CompiledGraph._load_checkpoint, "(self, state, thread_id)"),
        (CompiledGraph._save_checkpoint, "(self, state, thread_id)"),
        (ConditionalEdge.resolve, "(self, state)"),
        (n._FunctionNode, "(fn, name)"),
        (n._FunctionNode.run, "(self, state)"),
        (node, "(fn)"),
        (overwrite, "(_old, new)"),
        (append, "(old, new)"),
        (extend, "(old, new)"),
        (merge_dict, "(old, new)"),
        (add_messages, "(old, new)"),
        (merge_state, "(cls, base, update)"),
        (s._get_reducer, "(cls, field_name)"),
    ]


def test_operation_parameters():
    import inspect

    shown = [(op, str(inspect.signature(op))) for op, _ in _operations()]
    assert [s for _, s in shown] == [s for _, s in _operations()]
