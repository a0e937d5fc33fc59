// What the stages, the LLM router and the rerank helper share: the result check that tells Ok from
// Err from anything else, and the one way a stage records a PipelineWarning. Names are interned
// where they are used (KX_ID); record types come from their accessors (domain/entities). Ports are reached through attribute lookup,
// so Python fakes and C++ adapters are called alike. Everything here needs the GIL.
#pragma once

#include "runtime/call.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace kx::stages {
namespace nb = nanobind;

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
