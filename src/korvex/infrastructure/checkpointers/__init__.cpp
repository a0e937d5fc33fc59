// korvex.infrastructure.checkpointers: loads the checkpointer modules in order and offers their
// classes under the package's name.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_checkpointers) {
    kx::reexport(
        m, {{"korvex.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"}},
            {"korvex.infrastructure.checkpointers.sqlite", {"SqliteCheckpointer"}},
            {"korvex.infrastructure.checkpointers.redis", {"RedisCheckpointer"}}});
}
