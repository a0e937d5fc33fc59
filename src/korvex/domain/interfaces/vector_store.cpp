// korvex.domain.interfaces.vector_store: VectorStoreAdapter, the nominal port of every vector
// store. Python subclasses implement the three operations with `async def`; the trampoline lets
// C++ callers reach them (the search with its arguments by name). The port's own bodies give None.
#include "domain/interfaces/vector_store.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = VectorStoreAdapter;
KX_VECTOR_STORE_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_vector_store) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<VectorStoreAdapter, VectorStoreTrampoline<>>(
        m, "VectorStoreAdapter",
        "Contract for all vector stores.\n\n"
        "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or "
        "rerank.\n"
        "Pattern: Adapter.");
    def_vector_store_ops<VectorStoreAdapter>(cls);
    kx::port::make_abstract(cls, {KX_VECTOR_STORE_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"VectorStoreAdapter"});
}
