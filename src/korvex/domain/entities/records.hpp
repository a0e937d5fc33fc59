// C++ access to the domain records of korvex.domain.entities.*: the record types, the index of
// every field (read with kx::rec::get, write with kx::rec::set) and a few builders. Each type
// accessor imports the type's module on first use; afterwards it is one pointer read. The types
// are created once, when their module loads, and live for the whole process. GIL held throughout.
#pragma once

#include "runtime/record.hpp"

#include <nanobind/nanobind.h>

namespace kx::entities {
namespace nb = nanobind;

// Field indices in declared order.
namespace chunk {
enum : Py_ssize_t { id, content, document_id, score, metadata };
}
namespace document {
enum : Py_ssize_t { id, content, metadata };
}
namespace metadata_filter {
enum : Py_ssize_t { must, should, must_not };
}
namespace query {
enum : Py_ssize_t { text, metadata_filter, session_id, extra };
}
namespace query_context {
enum : Py_ssize_t { query, session_id, history };
}
namespace retrieval_config {
enum : Py_ssize_t { top_k, top_n, score_threshold, min_results };
}
namespace output_config {
enum : Py_ssize_t { schema, mode };
}
namespace memory_config {
enum : Py_ssize_t { summary_prompt, max_turns_before_summary };
}
namespace agent_config {
enum : Py_ssize_t { name, prompt_name, retrieval, output, memory, stream, accept_agent_input };
}
namespace agent_response {
enum : Py_ssize_t { output, structured, chunks, warnings, metadata };
}
namespace prompt_template {
enum : Py_ssize_t { name, template_, variables };
}
namespace route_decision {
enum : Py_ssize_t { key, reasoning };
}
namespace reranker_config {
enum : Py_ssize_t { top_n, score_threshold, model };
}

/// The record types (borrowed references, valid until the interpreter finalises; RuntimeError
/// after that).
PyObject* chunk_type();
PyObject* document_type();
PyObject* metadata_filter_type();
PyObject* query_type();
PyObject* query_context_type();
PyObject* retrieval_config_type();
PyObject* output_config_type();
PyObject* memory_config_type();
PyObject* agent_config_type();
PyObject* agent_response_type();
PyObject* prompt_template_type();
PyObject* route_decision_type();
PyObject* reranker_config_type();

/// The enum.Enum class OutputMode, and one of its members by name ("OFF", "ENFORCE", ...).
PyObject* output_mode_type();
nb::object output_mode(const char* member);

/// A new Chunk; a missing `score` is 0.0 and a missing `metadata` a new dict.
nb::object make_chunk(nb::handle id, nb::handle content, nb::handle document_id,
                      nb::handle score = nb::handle(), nb::handle metadata = nb::handle());

/// Chunk.with_score: a new Chunk (of the class Chunk itself) with the fields of `chunk`, the
/// same metadata object, and `score`.
nb::object with_score(nb::handle chunk, nb::handle score);

namespace detail {
/// Makes the record type of `spec`, stores it in module `m` under its name and returns it as a
/// reference kept for the life of the process.
PyObject* define(nb::module_ m, const kx::rec::TypeSpec& spec);
/// Imports `module` unless `*slot` is already set, then returns `*slot`.
PyObject* loaded(PyObject* const* slot, const char* module);
} // namespace detail

} // namespace kx::entities
