// korvex.domain.interfaces.embedder: BaseEmbedder, the nominal port of every embedding adapter.
// Python subclasses implement both operations with `async def`; the trampoline lets C++ callers
// reach them. The port's own bodies give None.
#include "domain/interfaces/embedder.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

Task<nb::object> BaseEmbedder::embed_query(nb::object) { return kx::port::done(); }
Task<nb::object> BaseEmbedder::embed_documents(nb::object) { return kx::port::done(); }

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_embedder) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseEmbedder, EmbedderTrampoline<>>(
        m, "BaseEmbedder",
        "Contract for all embedding providers.\n\n"
        "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
        "Pattern: Strategy.");
    def_embedder_ops<BaseEmbedder>(cls);
    kx::port::make_abstract(cls, {"embed_query", "embed_documents"});
    kx::set_all(m, {"BaseEmbedder"});
}
