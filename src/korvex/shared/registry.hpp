// The process-wide adapter registries, reachable from C++ once korvex.shared.registry has loaded.
#pragma once

#include <nanobind/nanobind.h>

namespace kx::registry {
namespace nb = nanobind;

/// The six registries of AdapterRegistry, in their order; each import-loads the module if needed.
nb::object llm();
nb::object embedder();
nb::object vector_store();
nb::object reranker();
nb::object chunker();
nb::object retriever();

} // namespace kx::registry
