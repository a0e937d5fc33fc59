// korvex.domain.entities.route: RouteDecision, a routing key with the optional reasoning behind
// it. A plain mutable record; the graph engine passes route keys as plain text.
#include "domain/entities/records.hpp"
#include "runtime/module.hpp"

namespace kx::entities {
namespace {
PyObject* RouteDecision = nullptr; ///< set once when the module loads
} // namespace

PyObject* route_decision_type() {
    return detail::loaded(&RouteDecision, "korvex.domain.entities.route");
}
} // namespace kx::entities

KX_MODULE(korvex_domain_entities_route) {
    namespace rec = kx::rec;
    kx::keep(&kx::entities::RouteDecision, kx::entities::detail::define(
        m, rec::TypeSpec{"korvex.domain.entities.route",
                         "RouteDecision",
                         {rec::required("key", "str"),
                          rec::with_default("reasoning", nb::none(), "str | None")},
                         false,
                         "The routing key and optional reasoning from a router."}));
    kx::set_all(m, {"RouteDecision"});
}
