// korvex.shared.result: Ok, Err and the Result alias.
#include "runtime/module.hpp"

KX_MODULE(korvex_shared_result) {}
