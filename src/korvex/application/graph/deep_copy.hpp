// Deep copies of run states for the streaming run. Works like copy.deepcopy (and honours
// __deepcopy__, copyreg and __reduce_ex__), except that live streams (objects with __anext__:
// async generators, async iterators such as an LLM's token stream) are shared, not copied, wherever
// they sit in the state. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

namespace kx::graph {
namespace nb = nanobind;

/// A copy of `obj` that shares no mutable object with it, live streams aside.
nb::object deep_copy(nb::handle obj);

} // namespace kx::graph
