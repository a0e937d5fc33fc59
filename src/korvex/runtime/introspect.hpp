// Introspection of the library's nanobind functions (introspect.cpp): inspect.signature works on
// them and their __doc__ is the docstring alone.
#pragma once

#include <nanobind/nanobind.h>

namespace kx {
namespace nb = nanobind;

/// Gives nanobind's function, method and bound-method types of this extension a __signature__
/// and a plain __doc__. Called once at start-up, before any module body runs.
void install_function_introspection();

/// Lets inspect.signature read the signature of a nanobind class from its `__init__` on every
/// supported Python, as 3.11 and later do by themselves. `cls` is any class nanobind made
/// (they share one metaclass). Called once at start-up, after install_function_introspection.
void install_class_introspection(nb::handle cls);

} // namespace kx
