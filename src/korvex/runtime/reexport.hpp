// The body of a package that gathers names from its modules: each module is imported in order
// and each of its listed names becomes the package's own, in order, as the package's __all__.
#pragma once

#include "runtime/module.hpp"

#include <initializer_list>

namespace kx {

struct Source {
    const char* module;                       ///< dotted module name
    std::initializer_list<const char*> names; ///< names taken from it, in order
};

inline void reexport(nanobind::module_ m, std::initializer_list<Source> sources) {
    nanobind::list all;
    for (const Source& s : sources) {
        nanobind::module_ sub = kx::import(s.module);
        for (const char* name : s.names) {
            m.attr(name) = sub.attr(name);
            all.append(name);
        }
    }
    m.attr("__all__") = all;
}

} // namespace kx
