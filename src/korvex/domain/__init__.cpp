// korvex.domain: the records and the ports together. Loading it loads korvex.domain.entities,
// then korvex.domain.interfaces, and takes their public names from the two packages, in order.
#include "runtime/module.hpp"

KX_MODULE(korvex_domain) {
    nb::list all;
    for (const char* package : {"korvex.domain.entities", "korvex.domain.interfaces"}) {
        nb::module_ sub = kx::import(package);
        for (nb::handle name : sub.attr("__all__")) {
            m.attr(name) = sub.attr(name);
            all.append(name);
        }
    }
    m.attr("__all__") = all;
}
