// What the stages, the LLM router and the rerank helper share: the record types and enum members
// they read, interned attribute names, the result check that tells Ok from Err from anything else,
// and the one way a stage records a PipelineWarning. Ports are reached through attribute lookup,
// so Python fakes and C++ adapters are called alike. Everything here needs the GIL.
#pragma once

#include "runtime/call.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kx::stages {
namespace nb = nanobind;

/// Types and values from other modules; owned references kept for the life of the process,
/// filled once by load() (which imports the modules that define them).
struct Refs {
    PyObject* AgentResponse;  ///< korvex.domain.entities.response.AgentResponse
    PyObject* Chunk;          ///< korvex.domain.entities.chunk.Chunk
    PyObject* RerankerConfig; ///< korvex.domain.entities.reranker_config.RerankerConfig
    PyObject* mode_off;       ///< OutputMode.OFF
    PyObject* mode_enforce;   ///< OutputMode.ENFORCE
    PyObject* json_loads;     ///< json.loads
    PyObject* gather;         ///< asyncio.gather
};

/// Interned attribute and key names; kept for the life of the process.
struct Names {
    PyObject *query_context, *query, *text, *agent_config, *retrieval, *top_k, *top_n,
        *score_threshold, *metadata_filter, *chunks, *reranker_scores, *warnings, *answer,
        *structured_answer, *stream_gen, *parallel_results, *prompt_name, *stream, *output, *schema,
        *mode, *content, *id, *score, *value, *error, *role, *system, *user, *aretrieve, *arerank,
        *ainvoke, *astream, *get, *format, *merge, *message, *stage, *document_id,
        *return_exceptions, *history, *__name__;
};

/// Loads Refs on first call (imports the domain entity modules, json and asyncio, and makes sure
/// korvex.shared.result and korvex.shared.events have loaded); later calls return the same object.
const Refs& refs();
const Names& names();

enum class Outcome { ok, err, other };

/// Which alternative a port result holds; anything that is not exactly an Ok or an Err is `other`.
Outcome outcome(nb::handle result);

/// The `value` of an Ok or the `error` of an Err.
nb::object payload(nb::handle result, Outcome kind);

/// setattr by interned name (getattr is kx::attr); raises the Python error as nb::python_error.
void set_attr(nb::handle obj, PyObject* name, nb::handle value);

/// `prefix + str(error)` as a Python str.
nb::object message_text(const char* prefix, nb::handle error);

/// Appends PipelineWarning(message=prefix + str(error), stage=stage) to state.warnings, in place.
void add_warning(nb::handle state, const char* prefix, nb::handle error, const char* stage);

/// `{"role": role, "content": content}`, the chat message form every LLM adapter reads.
nb::object chat_message(PyObject* role, nb::handle content);

using kx::attr;
using kx::kwnames;
using kx::truthy;

/// `args[0].<name>(*args[1:k], **{keys[i]: args[k + i]})` by vectorcall, where `keys` is a tuple
/// from kwnames() (or null for none) and k = len(args) - len(keys).
nb::object call_method(PyObject* name, std::initializer_list<nb::handle> args,
                       PyObject* keys = nullptr);

/// `a == b` by Python's rules.
bool equal(nb::handle a, nb::handle b);

} // namespace kx::stages
