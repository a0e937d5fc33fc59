// korvex.infrastructure.chunkers: loads the text chunker, which registers "text", and offers it
// under the package's name.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_chunkers) {
    kx::reexport(m, {{"korvex.infrastructure.chunkers.text_chunker", {"TextChunker"}}});
}
