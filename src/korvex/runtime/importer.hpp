// The finder on sys.meta_path that serves a module table: korvex's own, set up by boot_package,
// and any other extension's that shares korvex's runtime (the test extension's).
#pragma once

#include "runtime/module_table.hpp"

#include <string>

namespace kx {

/// A lookup of a module table.
using ModuleTable = std::span<const ModuleEntry> (*)();

/// Appends to sys.meta_path a finder that serves `table`'s modules lazily, each body run at most
/// once (reload is refused), with `__file__` set to `origin`. With `packages`, a package body
/// also gets a __path__ and imports its table submodules on attribute access. Call it after
/// boot_package, which registers the finder's type.
void install_importer(ModuleTable table, std::string origin, bool packages);

} // namespace kx
