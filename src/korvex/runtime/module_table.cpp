// The list of every module of the package, in start-up order. A module body is the function
// kx::mod::<dotted name with '.' as '_'>, defined in the file that mirrors the module's path.
#include "runtime/module_table.hpp"

namespace kx::mod {
#define KX_DECLARE(fn) void fn(nb::module_ m);
KX_DECLARE(korvex)
KX_DECLARE(korvex_shared)
KX_DECLARE(korvex_shared_errors)
KX_DECLARE(korvex_shared_result)
KX_DECLARE(korvex_shared_events)
KX_DECLARE(korvex_shared_registry)
KX_DECLARE(korvex_shared_singleton)
KX_DECLARE(korvex__testing)
KX_DECLARE(korvex__testing_records)
#undef KX_DECLARE
} // namespace kx::mod

namespace kx {

std::span<const ModuleEntry> module_table() {
    using namespace kx::mod;
    // name, package, eager, body
    static const ModuleEntry table[] = {
        {"korvex", true, true, korvex},
        {"korvex.shared", true, false, korvex_shared},
        {"korvex.shared.errors", false, false, korvex_shared_errors},
        {"korvex.shared.result", false, false, korvex_shared_result},
        {"korvex.shared.events", false, false, korvex_shared_events},
        {"korvex.shared.registry", false, false, korvex_shared_registry},
        {"korvex.shared.singleton", false, false, korvex_shared_singleton},
        {"korvex._testing", false, false, korvex__testing},
        {"korvex._testing_records", false, false, korvex__testing_records},
    };
    return table;
}

} // namespace kx
