"""Write a .pyi stub for every public korvex module, and the py.typed marker, from a built module.

    python tools/make_stubs.py --import-dir DIR_WITH_KORVEX_SO --out OUT_DIR

The module tree is served by the extension's own finder and most modules are lazy, so the list of
modules is not read from the package: every source file under src/korvex names a candidate
(`a/b.cpp` is `korvex.a.b`, `a/__init__.cpp` the package `korvex.a`), and a candidate is a module
when the finder has a spec for it. A new module therefore gets its stub without any list to keep.
Modules whose last name starts with an underscore are private and get no stub.

Bindings declare most parameters as plain objects. The stubs give them the types that the ports
define: parameters by their name (`texts` is `list[str]` wherever it occurs) and results by the
port or class that declares the operation, found through the class's bases, so that an adapter
added later is typed by the port it implements. Records are written as dataclasses from their own
annotations.

Stubs land as OUT_DIR/korvex/__init__.pyi, OUT_DIR/korvex/shared/__init__.pyi,
OUT_DIR/korvex/shared/result.pyi, ..., with OUT_DIR/korvex/py.typed.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib
import importlib.util
import inspect
import os
import pathlib
import re
import sys
import types
import typing

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src" / "korvex"

MESSAGES = "list[dict[str, typing.Any]]"

# Parameter types by parameter name, where the binding says only `object`.
PARAMS = {
    "messages": MESSAGES,
    "texts": "list[str]",
    "text": "str",
    "embedding": "list[float]",
    "embeddings": "list[list[float]]",
    "top_k": "int",
    "top_n": "int",
    "score_threshold": "float",
    "metadata_filter": "korvex.domain.entities.query.MetadataFilter | None",
    "chunks": "list[korvex.domain.entities.chunk.Chunk]",
    "ids": "list[str]",
    "thread_id": "str | None",
    "history": f"{MESSAGES} | None",
    "model": "str",
    "model_name": "str",
    "api_key": "str",
    "base_url": "str | None",
    "device": "str",
    "collection": "str",
    "url": "str",
    "label": "str | None",
    "prompt": "str",
    "prompt_name": "str",
    "path_or_dict": "str | os.PathLike[str] | collections.abc.Mapping[str, typing.Any]",
    "document": "korvex.domain.entities.document.Document",
    "documents": "list[korvex.domain.entities.document.Document]",
    "template": "korvex.domain.entities.prompt.PromptTemplate",
    "max_steps": "int",
    "batch_size": "int",
    "chunk_size": "int",
    "chunk_overlap": "int",
    "max_new_tokens": "int",
    "src": "str",
    "dst": "str",
    "mapping": "collections.abc.Mapping[str, str]",
    "event_type": "type[typing.Any]",
    "handler": "collections.abc.Callable[..., typing.Any]",
    "factory": "collections.abc.Callable[..., typing.Any]",
    "enabled": "bool",
    "retriever": "korvex.domain.interfaces.retriever.BaseRetriever",
    "embedder": "korvex.domain.interfaces.embedder.BaseEmbedder",
    "store": "korvex.domain.interfaces.vector_store.VectorStoreAdapter",
    "llm": "korvex.domain.interfaces.llm.BaseLLMProvider",
    "reranker": "korvex.domain.interfaces.reranker.BaseReranker",
    "chunker": "korvex.domain.interfaces.chunker.BaseChunker",
}

# Parameter types of one operation, where the name alone is ambiguous: (owner, method, parameter).
OWNED_PARAMS = {
    ("RAGAgent", "ainvoke", "query"): "korvex.domain.entities.query.Query",
    ("RAGAgent", "astream", "query"): "korvex.domain.entities.query.Query",
    ("BaseReranker", "arerank", "query"): "str",
    ("BaseRetriever", "aretrieve", "query"): "str",
    ("BasePromptRegistry", "get", "name"): "str",
    ("TypedRegistry", "create", "name"): "str",
    ("TypedRegistry", "has", "name"): "str",
    ("TypedRegistry", "register", "name"): "str",
    ("GraphBuilder", "add_node", "name"): "str",
    ("RAG", "quickstart", "store"): "str | korvex.domain.interfaces.vector_store.VectorStoreAdapter",
    ("RAG", "quickstart", "llm"): "str | korvex.domain.interfaces.llm.BaseLLMProvider",
    ("RAG", "quickstart", "embedder"): "str | korvex.domain.interfaces.embedder.BaseEmbedder",
    ("RAG", "quickstart", "reranker"): "str | korvex.domain.interfaces.reranker.BaseReranker",
}


def result(value, error):
    return f"korvex.shared.result.Ok[{value}] | korvex.shared.result.Err[korvex.shared.errors.{error}]"


CHUNKS = "list[korvex.domain.entities.chunk.Chunk]"
STATE = "korvex.application.graph.state.RAGState"

# Results by the class that declares the operation; subclasses (adapters, stages, nodes) inherit
# them through their bases. An `async def` stub is written for every operation that returns a
# coroutine, with the coroutine's result here.
RETURNS = {
    "BaseLLMProvider": {"ainvoke": result("str", "GenerationError"),
                        "astream": "collections.abc.AsyncIterator[str]"},
    "BaseEmbedder": {"embed_query": result("list[float]", "EmbeddingError"),
                     "embed_documents": result("list[list[float]]", "EmbeddingError")},
    "VectorStoreAdapter": {"asimilarity_search": result(CHUNKS, "VectorStoreError"),
                           "aadd_chunks": result("list[str]", "VectorStoreError"),
                           "adelete": result("None", "VectorStoreError")},
    "BaseRetriever": {"aretrieve": result(CHUNKS, "RetrievalError")},
    "BaseReranker": {"arerank": result(CHUNKS, "RerankError")},
    "BaseChunker": {"chunk": result(CHUNKS, "ChunkingError")},
    "BasePromptRegistry": {"get": result("korvex.domain.entities.prompt.PromptTemplate",
                                         "PromptError"),
                           "register": "None"},
    "BaseNode": {"run": STATE},
    "BaseRouter": {"route": "str"},
    "BaseCheckpointer": {"aput": "None", "aget": "typing.Any", "adelete": "None"},
    "RAG": {"quickstart": "korvex.application.agents.rag_agent.RAGAgent",
            "from_config": "korvex.application.agents.rag_agent.RAGAgent",
            "graph": "korvex.application.graph.builder.GraphBuilder"},
    "RAGAgent": {"ainvoke": "korvex.domain.entities.response.AgentResponse",
                 "astream": f"collections.abc.AsyncIterator[{STATE}]"},
    "RAGAgentBuilder": {"build": "korvex.application.agents.rag_agent.RAGAgent"},
    "GraphBuilder": {"compile": "korvex.application.graph.compiled.CompiledGraph"},
    "CompiledGraph": {"ainvoke": result("typing.Any", "KorvexError"),
                      "astream": "collections.abc.AsyncIterator[typing.Any]"},
    "PipelineBuilder": {"build": "korvex.application.graph.compiled.CompiledGraph"},
    "Indexer": {"index": result("list[str]", "KorvexError"),
                "index_chunks": result("list[str]", "KorvexError"),
                "index_many": result("list[str]", "KorvexError")},
    "PipelineEventBus": {"subscribe": "None", "unsubscribe": "None", "emit": "None"},
    "TypedRegistry": {"register": "None", "create": "typing.Any", "names": "list[str]",
                      "has": "bool"},
    "LLMFactory": {"create": "korvex.domain.interfaces.llm.BaseLLMProvider", "names": "list[str]"},
    "EmbedderFactory": {"create": "korvex.domain.interfaces.embedder.BaseEmbedder",
                        "names": "list[str]"},
    "VectorStoreFactory": {"create": "korvex.domain.interfaces.vector_store.VectorStoreAdapter",
                           "names": "list[str]"},
    "RerankerFactory": {"create": "korvex.domain.interfaces.reranker.BaseReranker",
                        "names": "list[str]"},
    "ChunkerFactory": {"create": "korvex.domain.interfaces.chunker.BaseChunker",
                       "names": "list[str]"},
}

# Fluent builders: every public operation not listed above returns the builder itself.
FLUENT = {"GraphBuilder", "RAGAgentBuilder", "PipelineBuilder"}

SIG = re.compile(r"^(?P<head>def \w+)\((?P<params>.*)\)(?: -> (?P<ret>.+))?$", re.S)
PARAM = re.compile(r"^(?P<name>\*{0,2}\w+)(?:: (?P<type>[^=]+?))?(?P<default> = .+)?$")


def candidates(root: pathlib.Path = SOURCE) -> list[str]:
    names = set()
    for path in root.rglob("*.cpp"):
        parts = path.relative_to(root.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names.add(".".join(parts))
    return sorted(names)


def public_modules(root: pathlib.Path = SOURCE) -> list[tuple[str, bool]]:
    """(dotted name, is a package) of every public module the built extension serves."""
    import korvex

    home = os.path.dirname(korvex.__file__)
    found = []
    for name in candidates(root):
        if any(part.startswith("_") for part in name.split(".")):
            continue
        try:
            spec = importlib.util.find_spec(name)
        except ModuleNotFoundError:  # its parent is no module: a helper source file
            continue
        if spec is None or not (spec.origin or "").startswith(home):
            continue
        found.append((name, spec.submodule_search_locations is not None))
    return found


def split_params(text: str) -> list[str]:
    out, depth, cur = [], 0, ""
    for c in text:
        if c == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        depth += (c in "([{") - (c in ")]}")
        cur += c
    if cur.strip():
        out.append(cur.strip())
    return out


def owners(owner) -> list[str]:
    if owner is None:
        return []
    return [c.__name__ for c in getattr(owner, "__mro__", [owner])]


def typed_signature(sig: str, owner, method: str, is_async: bool) -> str:
    """The nanobind signature with the port types put in for plain objects."""
    m = SIG.match(sig)
    if not m:
        return sig
    names = owners(owner)
    params = []
    for p in split_params(m["params"]):
        pm = PARAM.match(p)
        if not pm or pm["name"].startswith("*") or pm["name"] in ("self", "cls", "/"):
            params.append(p)
            continue
        name, typ, default = pm["name"], pm["type"], pm["default"] or ""
        if typ and typ.strip() not in ("object", "object | None"):
            params.append(p)
            continue
        new = next((OWNED_PARAMS[(o, method, name)] for o in names
                    if (o, method, name) in OWNED_PARAMS), PARAMS.get(name))
        if new is None:
            new = "typing.Any"
        elif default.strip() == "= None" and "None" not in new:
            new += " | None"
        params.append(f"{name}: {new}{default}")
    ret = m["ret"]
    declared = next((RETURNS[o][method] for o in names if method in RETURNS.get(o, {})), None)
    if declared is None and not method.startswith("_") and any(o in FLUENT for o in names[:1]):
        declared = "typing_extensions.Self"
    if declared is None:
        if ret in (None, "object", "collections.abc.Awaitable"):
            declared = "typing.Any"
        else:
            declared = ret
    head = m["head"]
    if is_async or ret == "collections.abc.Awaitable":
        head = "async " + head
    return f"{head}({', '.join(params)}) -> {declared}"


def make_generator():
    from nanobind.stubgen import StubGen

    class KorvexStubGen(StubGen):
        owner = None

        def is_function(self, tp):
            return super().is_function(tp) or tp.__name__ == "AsyncFunction"

        def put_function(self, fn, name=None, parent=None):
            previous, self.owner = self.owner, parent if isinstance(parent, type) else None
            try:
                if type(fn).__name__ == "AsyncFunction":
                    fn_module = getattr(fn, "__module__", None)
                    if name and fn_module and fn_module != self.module.__name__ and parent is None:
                        self.put_value(fn, name)
                        return
                    self.async_fn = True
                    try:
                        self.put_nb_func(fn, name)
                    finally:
                        self.async_fn = False
                    return
                super().put_function(fn, name, parent)
            finally:
                self.owner = previous

        async_fn = False

        def put_nb_overload(self, fn, sig, name=None, is_classmethod=False):
            text = sig[0]
            if text and text.startswith("def "):
                method = name or text[4:text.index("(")]
                text = typed_signature(text, self.owner, method, self.async_fn)
                sig = (text, sig[1], sig[2])
            if text and text.startswith("async def"):
                # The base class writes the decorators and the docstring; it knows only `def`.
                start = self._output.tell()
                super().put_nb_overload(fn, (text[6:],) + tuple(sig[1:]), name, is_classmethod)
                out = self._output.getvalue()
                pos = out.find("def ", start)
                self._output.seek(0)
                self._output.truncate()
                self._output.write(out[:pos] + "async " + out[pos:])
                return
            super().put_nb_overload(fn, sig, name, is_classmethod)

        def put(self, value, name=None, parent=None):
            # A package's PEP 562 hook only imports submodules, and every submodule is written
            # out: in a stub it would make every misspelt name pass.
            if name == "__getattr__" and parent is self.module:
                return
            super().put(value, name, parent)

        def put_type(self, tp, name):
            if (isinstance(tp, type) and "__dataclass_fields__" in tp.__dict__
                    and (not name or name == tp.__name__)
                    and tp.__module__ == self.module.__name__):
                self.put_record(tp)
                return
            super().put_type(tp, name)

        def type_str(self, tp):
            if tp is None or tp is type(None):
                return "None"
            origin = typing.get_origin(tp)
            if origin is typing.Annotated:
                return self.type_str(typing.get_args(tp)[0])
            if origin is typing.Union or isinstance(tp, types.UnionType):
                return " | ".join(self.type_str(a) for a in typing.get_args(tp))
            if origin is not None and typing.get_args(tp) and not isinstance(tp, str):
                args = ", ".join(self.type_str(a) for a in typing.get_args(tp))
                return f"{super().type_str(origin)}[{args}]"
            return super().type_str(tp)

        def annotation(self, tp, text) -> str:
            if isinstance(text, str):
                scope = {**vars(typing), **vars(sys.modules[tp.__module__])}
                try:
                    text = eval(text, scope)  # noqa: S307 (our own annotations)
                except Exception:
                    return self.bind("typing", "Any")
            return self.type_str(text)

        def put_record(self, tp):
            """A record type as the dataclass it behaves like."""
            dc = self.bind("dataclasses", "dataclass")
            params = tp.__dict__.get("__dataclass_params__")
            frozen = bool(params and params.frozen)
            self.write_ln(f"@{dc}(frozen=True)" if frozen else f"@{dc}")
            parameters = getattr(tp, "__parameters__", ())
            if parameters:
                generic = self.bind("typing", "Generic")
                args = ", ".join(p.__name__ for p in parameters)
                self.write_ln(f"class {tp.__name__}({generic}[{args}]):")
            else:
                self.write_ln(f"class {tp.__name__}:")
            self.depth += 1
            if tp.__doc__ and self.include_docstrings:
                self.put_docstr(tp.__doc__)
            for f in dataclasses.fields(tp):
                ann = tp.__annotations__.get(f.name, f.type)
                if typing.get_origin(ann) is typing.Annotated:
                    ann = typing.get_args(ann)[0]
                text = self.annotation(tp, ann)
                has_default = (f.default is not dataclasses.MISSING
                               or f.default_factory is not dataclasses.MISSING)
                self.write_ln(f"{f.name}: {text}" + (" = ..." if has_default else ""))
            self.depth -= 1
            self.write("\n")

    return KorvexStubGen


def stub_text(module) -> str:
    gen = make_generator()(module, include_docstrings=True, include_private=False,
                           include_internal_imports=True, include_external_imports=True)
    gen.put(module)
    return gen.get()


def stub_path(out: pathlib.Path, name: str, package: bool) -> pathlib.Path:
    parts = name.split(".")
    if package:
        return out.joinpath(*parts, "__init__.pyi")
    return out.joinpath(*parts[:-1], parts[-1] + ".pyi")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--import-dir", required=True, help="directory holding the built korvex")
    parser.add_argument("--out", required=True, help="directory to write korvex/*.pyi into")
    parser.add_argument("--source", default=str(SOURCE), help="src/korvex of the source tree")
    args = parser.parse_args(argv)

    os.environ["NB_STUBGEN"] = "1"
    sys.path.insert(0, os.path.abspath(args.import_dir))
    out = pathlib.Path(args.out)
    modules = public_modules(pathlib.Path(args.source))
    # Every module first, so that each package's stub lists all of its submodules.
    loaded = [(importlib.import_module(name), name, package) for name, package in modules]
    for module, name, package in loaded:
        path = stub_path(out, name, package)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(stub_text(module), encoding="utf-8")
    (out / "korvex" / "py.typed").write_text("", encoding="utf-8")
    print(f"wrote stubs for {len(modules)} korvex modules to {out / 'korvex'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
