// korvex.domain.interfaces.reranker: BaseReranker, the nominal port of every reranker. Python
// subclasses implement `arerank` with `async def`; the trampoline lets C++ callers reach it,
// passing every argument by name. The port's own body gives None.
#include "domain/interfaces/reranker.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = BaseReranker;
KX_RERANKER_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_reranker) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseReranker, RerankerTrampoline<>>(
        m, "BaseReranker",
        "Contract for reranking providers.\n\n"
        "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.\n"
        "Pattern: Strategy.");
    def_reranker_ops<BaseReranker>(cls);
    kx::port::make_abstract(cls, {KX_RERANKER_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"BaseReranker"});
}
