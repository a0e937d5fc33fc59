// korvex: the top package. Its body loads the query side of the library (agents, factories,
// graph engine, pipeline and stages, domain records and ports), the in-memory checkpointer, the
// in-memory prompt registry and the vector retriever, then the five adapter packages so that
// every adapter that can be named registers itself. Then it defines the facade RAG, which wires
// complete agents from names or objects and holds nothing between calls; the classes it wires
// are looked up in the package's own namespace at every call. The YAML parser is loaded only by
// RAG.from_config when it is given a file.
#include "runtime/call.hpp"
#include "runtime/module.hpp"
#include "shared/errors.hpp"

#include <Python.h>

#include <string>

namespace kx::facade {
namespace nb = nanobind;
namespace {
using namespace nanobind::literals;

/// One name the top package takes from a module, kept as an attribute of the package.
struct Import {
    const char* module;
    const char* name;
};

/// The modules of start-up, in load order, with the names taken from each.
constexpr Import kImports[] = {
    {"korvex.application.agents.rag_agent", "RAGAgent"},
    {"korvex.application.agents.rag_agent_builder", "RAGAgentBuilder"},
    {"korvex.application.factories", "EmbedderFactory"},
    {"korvex.application.factories", "LLMFactory"},
    {"korvex.application.factories", "RerankerFactory"},
    {"korvex.application.factories", "VectorStoreFactory"},
    {"korvex.application.graph.builder", "GraphBuilder"},
    {"korvex.application.graph.state", "RAGState"},
    {"korvex.application.pipeline.builder", "PipelineBuilder"},
    {"korvex.application.stages.generator", "GeneratorStage"},
    {"korvex.application.stages.reranker", "RerankerStage"},
    {"korvex.application.stages.retriever", "RetrieverStage"},
    {"korvex.domain.entities.config", "AgentConfig"},
    {"korvex.domain.entities.config", "OutputMode"},
    {"korvex.domain.entities.config", "RetrievalConfig"},
    {"korvex.domain.interfaces.embedder", "BaseEmbedder"},
    {"korvex.domain.interfaces.llm", "BaseLLMProvider"},
    {"korvex.domain.interfaces.reranker", "BaseReranker"},
    {"korvex.domain.interfaces.vector_store", "VectorStoreAdapter"},
    {"korvex.infrastructure.checkpointers.memory", "InMemoryCheckpointer"},
    {"korvex.infrastructure.prompts.in_memory_registry", "InMemoryPromptRegistry"},
    {"korvex.infrastructure.retrievers.vector_retriever", "VectorRetriever"},
};

/// Loaded only for the registrations their modules perform.
constexpr const char* kAdapterPackages[] = {
    "korvex.infrastructure.llm_providers", "korvex.infrastructure.embedders",
    "korvex.infrastructure.vector_stores", "korvex.infrastructure.rerankers",
    "korvex.infrastructure.chunkers",
};

/// A name the top package holds, looked up in its namespace at every call.
nb::object top(const char* name) { return attr_of("korvex", name); }

bool is_text(nb::handle obj) { return PyUnicode_Check(obj.ptr()); }

/// The RAGAgent over retrieve -> [rerank] -> generate, compiled with a new in-memory checkpointer
/// and the pipeline builder's defaults. `reranker()` gives the reranker, or an invalid handle for
/// none; it runs after the retrieval stage is added.
template <class RerankerFn>
nb::object assemble(nb::handle llm, nb::handle retriever, nb::handle registry, nb::handle config,
                    RerankerFn&& reranker) {
    nb::object pipeline = top("PipelineBuilder")();
    pipeline.attr("add_stage")(top("RetrieverStage")("retriever"_a = retriever), "retrieve");
    nb::object the_reranker = reranker();
    if (the_reranker.is_valid())
        pipeline.attr("add_stage")(top("RerankerStage")("reranker"_a = the_reranker), "rerank");
    pipeline.attr("add_stage")(top("GeneratorStage")("llm"_a = llm, "registry"_a = registry),
                               "generate");
    nb::object checkpointer = top("InMemoryCheckpointer")();
    nb::object graph = pipeline.attr("build")("checkpointer"_a = checkpointer);
    return top("RAGAgent")("graph"_a = graph, "config"_a = config);
}

nb::object new_registry() { return top("InMemoryPromptRegistry")(); }

nb::object new_retriever(nb::handle embedder, nb::handle store) {
    return top("VectorRetriever")("embedder"_a = embedder, "store"_a = store);
}

// ---------------------------------------------------------------------------------------------
// RAG.quickstart

/// A text names an adapter of the factory's kind; anything else is the adapter itself.
nb::object resolve(const char* factory, nb::handle spec, nb::dict options) {
    if (!is_text(spec)) return nb::borrow(spec);
    return top(factory).attr("create")(spec, **options);
}

nb::object quickstart(nb::object store, nb::object llm, nb::object embedder, nb::object reranker,
                      nb::object prompt, nb::object top_k, nb::object top_n,
                      nb::object score_threshold, nb::kwargs options) {
    nb::object the_llm = resolve("LLMFactory", llm, options);
    nb::object the_embedder = resolve("EmbedderFactory", embedder, nb::dict());
    nb::object the_store = resolve("VectorStoreFactory", store, nb::dict());
    nb::object registry = new_registry();
    nb::object retriever = new_retriever(the_embedder, the_store);
    nb::object retrieval = top("RetrievalConfig")("top_k"_a = top_k, "top_n"_a = top_n,
                                                  "score_threshold"_a = score_threshold);
    nb::object config = top("AgentConfig")("name"_a = "quickstart-agent", "prompt_name"_a = prompt,
                                           "retrieval"_a = retrieval);
    auto rerank = [&]() -> nb::object {
        if (reranker.is_none()) return nb::object();
        return resolve("RerankerFactory", reranker, nb::dict());
    };
    return assemble(the_llm, retriever, registry, config, rerank);
}

// ---------------------------------------------------------------------------------------------
// RAG.from_config

[[noreturn]] void config_error(const std::string& message) {
    kx::errors::load();
    kx::raise(kx::errors::ConfigError, message);
}

/// The name of the value's type, for messages ("str", "NoneType").
std::string kind_of(nb::handle obj) {
    return kx::to_text(nb::handle(Py_TYPE(obj.ptr())).attr("__name__"));
}

bool is_mapping(nb::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    nb::object mapping = attr_of("collections.abc", "Mapping");
    int r = PyObject_IsInstance(obj.ptr(), mapping.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

/// `mapping[key]` when the key occurs (a null value included), otherwise `fallback`.
nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    nb::str k(key);
    if (PyDict_Check(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    int has = PySequence_Contains(mapping.ptr(), k.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::borrow(fallback);
    PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

/// A section that must be a mapping when it occurs; an empty mapping when it does not.
nb::object section(nb::handle doc, const char* key) {
    nb::object value = get(doc, key, nb::handle());
    if (!value.is_valid()) return nb::dict();
    if (!is_mapping(value))
        config_error(std::string("Config section '") + key + "' must be a mapping, got " +
                     kind_of(value) + ".");
    return value;
}

/// An optional section: None when absent or empty, else a mapping.
nb::object optional_section(nb::handle doc, const char* key) {
    nb::object value = get(doc, key, nb::none());
    if (!truthy(value)) return nb::none();
    if (!is_mapping(value))
        config_error(std::string("Config section '") + key + "' must be a mapping, got " +
                     kind_of(value) + ".");
    return value;
}

/// An adapter of the factory's kind from a section's `type` and two keyword options.
nb::object create_from(const char* factory, nb::handle sec, const char* default_type,
                       const char* opt1, const char* default1, const char* opt2,
                       const char* default2) {
    nb::object type = get(sec, "type", nb::str(default_type));
    nb::object v1 = get(sec, opt1, nb::str(default1));
    nb::object v2 = get(sec, opt2, nb::str(default2));
    nb::dict options;
    options[opt1] = v1;
    options[opt2] = v2;
    return top(factory).attr("create")(type, **options);
}

nb::object create_llm(nb::handle sec) {
    return create_from("LLMFactory", sec, "openai", "model", "", "api_key", "");
}

nb::object output_mode(nb::handle sec) {
    nb::object mode_enum = top("OutputMode");
    nb::object value = get(sec, "mode", nb::str("off"));
    try {
        return mode_enum(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    std::string allowed;
    for (nb::handle member : mode_enum) {
        if (!allowed.empty()) allowed += ", ";
        allowed += kx::to_text(nb::repr(member.attr("value")));
    }
    // YAML 1.1 reads an unquoted off as false: the one mistake worth naming.
    std::string hint;
    if (value.is(Py_False))
        hint = " YAML read an unquoted off as the boolean false: write it as \"off\", "
               "in quotes.";
    config_error("Config key 'output.mode' must be one of " + allowed + ", got " +
                 kx::to_text(nb::repr(value)) + "." + hint);
}

bool is_path(nb::handle obj) {
    if (is_text(obj)) return true;
    nb::object path_like = attr_of("os", "PathLike");
    int r = PyObject_IsInstance(obj.ptr(), path_like.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

/// Reads one YAML document from a file with PyYAML's safe loader, the bytes decoded as UTF-8.
nb::object load_yaml(nb::handle path) {
    nb::module_ yaml = kx::require_module("yaml", "pyyaml", "RAG.from_config with a file");
    nb::object file = attr_of("io", "open")(path, "rb");
    nb::object data;
    try {
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    nb::object text = data.attr("decode")("utf-8");
    return yaml.attr("safe_load")(text);
}

nb::object from_config(nb::object path_or_dict) {
    nb::object doc = is_path(path_or_dict) ? load_yaml(path_or_dict) : path_or_dict;
    if (!is_mapping(doc))
        config_error("Config document must be a mapping, got " + kind_of(doc) + ".");

    nb::object llm = create_llm(section(doc, "llm"));
    nb::object fallbacks = get(doc, "fallback_llms", nb::none());
    if (truthy(fallbacks)) {
        if (!PyList_Check(fallbacks.ptr()) && !PyTuple_Check(fallbacks.ptr()))
            config_error("Config section 'fallback_llms' must be a list of mappings, got " +
                         kind_of(fallbacks) + ".");
        nb::list providers;
        providers.append(llm);
        Py_ssize_t i = 0;
        for (nb::handle entry : fallbacks) {
            if (!is_mapping(entry))
                config_error("Config section 'fallback_llms[" + std::to_string(i) +
                             "]' must be a mapping, got " + kind_of(entry) + ".");
            providers.append(create_llm(entry));
            ++i;
        }
        llm = attr_of("korvex.infrastructure.llm_providers.fallback", "FallbackChain")(providers);
    }
    nb::object embedder = create_from("EmbedderFactory", section(doc, "embedder"), "openai",
                                      "model", "", "api_key", "");
    nb::object store = create_from("VectorStoreFactory", section(doc, "store"), "in-memory",
                                   "collection", "default", "url", "");

    nb::object retrieval_sec = section(doc, "retrieval");
    nb::object retrieval = top("RetrievalConfig")(
        "top_k"_a = get(retrieval_sec, "top_k", nb::int_(20)),
        "top_n"_a = get(retrieval_sec, "top_n", nb::int_(5)),
        "score_threshold"_a = get(retrieval_sec, "score_threshold", nb::float_(0.45)),
        "min_results"_a = get(retrieval_sec, "min_results", nb::int_(1)));

    nb::object output = attr_of("korvex.domain.entities.config",
                                "OutputConfig")("mode"_a = output_mode(section(doc, "output")));

    nb::object memory = nb::none();
    nb::object memory_sec = optional_section(doc, "memory");
    if (!memory_sec.is_none()) {
        nb::object summary = get(memory_sec, "summary_prompt", nb::str("memory-summarizer-v1"));
        nb::object turns = get(memory_sec, "max_turns_before_summary", nb::int_(6));
        memory = attr_of("korvex.domain.entities.config", "MemoryConfig")(
            "summary_prompt"_a = summary, "max_turns_before_summary"_a = turns);
    }

    nb::object reranker;
    nb::object reranker_sec = optional_section(doc, "reranker");
    if (!reranker_sec.is_none())
        reranker = create_from("RerankerFactory", reranker_sec, "cross-encoder", "model", "",
                               "api_key", "");

    nb::object registry = new_registry();
    nb::object retriever = new_retriever(embedder, store);
    nb::object config =
        top("AgentConfig")("name"_a = get(doc, "name", nb::str("config-agent")),
                           "prompt_name"_a = get(doc, "prompt", nb::str("default-rag")),
                           "retrieval"_a = retrieval, "output"_a = output, "memory"_a = memory);
    return assemble(llm, retriever, registry, config, [&] { return reranker; });
}

struct RAG {};

} // namespace
} // namespace kx::facade

KX_MODULE(korvex) {
    using namespace kx::facade;
    m.doc() = "korvex: clean-architecture RAG with graph orchestration and multi-provider LLMs.\n\n"
              "Quick start:\n"
              "    agent = RAG.quickstart(store=\"in-memory\")\n"
              "    response = await agent.ainvoke(Query(text=\"What is korvex?\"))\n"
              "    print(response.output)\n";
    for (const Import& imp : kImports)
        m.attr(imp.name) = attr_of(imp.module, imp.name);
    for (const char* package : kAdapterPackages)
        kx::import(package);

    nb::class_<RAG>(m, "RAG",
                    "One-call facade that wires sensible defaults into a RAGAgent.\n\n"
                    "Convenience construction only. Owns nothing — delegates to builders.\n"
                    "Every default can be overridden.\n"
                    "Pattern: Facade.")
        .def(nb::init<>()) // a plain class: nothing needs an instance, but one can be made
        .def_static("quickstart", &quickstart, "store"_a.none(), "llm"_a.none() = "openai",
                    "embedder"_a.none() = "openai", "reranker"_a.none() = nb::none(),
                    "prompt"_a.none() = "default-rag", "top_k"_a.none() = 20, "top_n"_a.none() = 5,
                    "score_threshold"_a.none() = 0.45, "options"_a,
                    "Build a fully wired RAGAgent with sensible defaults.\n\n"
                    "Strings are resolved through the AdapterRegistry.\n"
                    "Passing a built instance bypasses resolution.")
        .def_static("from_config", &from_config, "path_or_dict"_a.none(),
                    "Build a RAGAgent from a YAML file path or a mapping.")
        .def_static(
            "graph", []() { return top("GraphBuilder")(); },
            "Return a blank GraphBuilder for full graph API access.");
    kx::set_all(m, {"RAG"});
}
