// korvex.infrastructure.checkpointers: loads the checkpointer modules in order and offers their
// classes under the package's name.
#include "domain/reexport.hpp"

KX_MODULE(korvex_infrastructure_checkpointers) {
    kx::domain::reexport(
        m, {{"korvex.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"}}});
}
