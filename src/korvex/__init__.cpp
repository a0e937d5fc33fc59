// korvex: the top package. Loading it loads the library's modules so that adapters register.
#include "runtime/module.hpp"

KX_MODULE(korvex) { kx::set_all(m, {}); }
