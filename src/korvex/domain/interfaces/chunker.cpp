// korvex.domain.interfaces.chunker: BaseChunker, the nominal port of every chunker. Python
// subclasses implement the synchronous `chunk`; the trampoline lets C++ callers reach it. The
// port's own body gives None.
#include "domain/interfaces/chunker.hpp"
#include "runtime/module.hpp"

namespace kx::interfaces {

using Port = BaseChunker;
KX_CHUNKER_OPS(KX_PORT_BODY)

} // namespace kx::interfaces

KX_MODULE(korvex_domain_interfaces_chunker) {
    using namespace kx::interfaces;
    auto cls = kx::port::bind<BaseChunker, ChunkerTrampoline<>>(
        m, "BaseChunker",
        "Contract for text chunkers.\n\n"
        "SRP: split a Document into Chunks. Does NOT embed or store.\n"
        "Pattern: Strategy.");
    def_chunker_ops<BaseChunker>(cls);
    kx::port::make_abstract(cls, {KX_CHUNKER_OPS(KX_PORT_NAME)});
    kx::set_all(m, {"BaseChunker"});
}
