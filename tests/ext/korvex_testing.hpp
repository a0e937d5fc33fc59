// The test extension's own module table (the test-only modules), beside korvex's.
#pragma once

#include "runtime/module_table.hpp"

namespace kx {
/// This extension's modules, written by cmake/module_table.cmake.
std::span<const ModuleEntry> testing_module_table();
} // namespace kx
