// korvex.infrastructure.vector_stores: loads the store modules in their fixed order, each one
// registering its store as it loads, and offers the store classes under the package's name.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_vector_stores) {
    kx::reexport(
        m, {{"korvex.infrastructure.vector_stores.in_memory", {"InMemoryVectorStore"}}});
}
