// Entry point of the extension module: PyInit_korvex builds the package and its module tree from
// the module table. Everything the library defines lives in some korvex.* module body.
#include "runtime/module_table.hpp"

NB_MODULE(korvex, m) { kx::boot_package(m); }
