// korvex.infrastructure.chunkers: loads the text chunker, which registers "text", and offers it
// under the package's name.
#include "domain/reexport.hpp"

KX_MODULE(korvex_infrastructure_chunkers) {
    kx::domain::reexport(m, {{"korvex.infrastructure.chunkers.text_chunker", {"TextChunker"}}});
}
