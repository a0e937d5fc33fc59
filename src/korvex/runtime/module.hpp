// What a module file includes: the module table's helpers and the common runtime helpers.
#pragma once

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"

#include <nanobind/stl/string.h>

/// Opens the body of the module whose dotted name, with '.' as '_', is `fn`.
#define KX_MODULE(fn)                                                                          \
    namespace kx::mod {                                                                        \
    void fn(nanobind::module_ m);                                                              \
    }                                                                                          \
    void kx::mod::fn(nanobind::module_ m)
