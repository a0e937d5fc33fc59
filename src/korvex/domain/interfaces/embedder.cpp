// korvex.domain.interfaces.embedder: BaseEmbedder, the nominal port of every embedding adapter.
// Python subclasses implement both operations with `async def`; the trampoline lets C++ callers
// reach them. The port's own bodies give None.
#include "domain/interfaces/embedder.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = BaseEmbedder;
KX_EMBEDDER_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_embedder) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseEmbedder, EmbedderTrampoline<>>(
        m, "BaseEmbedder",
        "Contract for all embedding providers.\n\n"
        "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
        "Pattern: Strategy.");
    def_embedder_ops<BaseEmbedder>(cls);
    kx::port::make_abstract(cls, {KX_EMBEDDER_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"BaseEmbedder"});
}
