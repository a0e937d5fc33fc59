// korvex.domain.interfaces.retriever: BaseRetriever, the nominal port of every retriever. Python
// subclasses implement `aretrieve` with `async def`; the trampoline lets C++ callers reach it,
// passing every argument by name. The port's own body gives None.
#include "domain/interfaces/retriever.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = BaseRetriever;
KX_RETRIEVER_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_retriever) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseRetriever, RetrieverTrampoline<>>(
        m, "BaseRetriever",
        "Contract for retrievers.\n\n"
        "SRP: retrieve ranked chunks for a query. May embed internally.\n"
        "Pattern: Strategy.");
    def_retriever_ops<BaseRetriever>(cls);
    kx::port::make_abstract(cls, {KX_RETRIEVER_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"BaseRetriever"});
}
