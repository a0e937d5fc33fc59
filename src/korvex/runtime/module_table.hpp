// The table of every korvex.* module served from this one shared library, and the importer that
// serves it. Each module's body is a C++ function run once, the first time the module is imported
// (eager modules at start-up, in table order). All of this runs with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <span>

namespace kx {
namespace nb = nanobind;

using ModuleInit = void (*)(nb::module_ m);

struct ModuleEntry {
    const char* name; ///< dotted module name, "korvex.shared.result"
    bool package;     ///< has a __path__ and serves submodules
    bool eager;       ///< run by PyInit_korvex, in table order
    ModuleInit init;  ///< the module body
};

/// The one table, defined in module_table.cpp.
std::span<const ModuleEntry> module_table();

/// Builds the package tree inside PyInit_korvex.
void boot_package(nb::module_ root);

/// `module.__all__ = [...]`, the module's public names in order.
void set_all(nb::module_ m, std::initializer_list<const char*> names);

/// Imports a module by its dotted name (any module, korvex or not).
nb::module_ import(const char* name);

} // namespace kx
