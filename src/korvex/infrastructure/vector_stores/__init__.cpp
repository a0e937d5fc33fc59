// korvex.infrastructure.vector_stores: loads the store modules in their fixed order, each one
// registering its store as it loads, and offers the store classes under the package's name.
#include "runtime/reexport.hpp"

#include <string>

KX_MODULE(korvex_infrastructure_vector_stores) {
    // Load order is registration order; the public names follow their own order below.
    for (const char* store : {"in_memory", "qdrant", "chroma", "pinecone", "weaviate", "milvus",
                              "pgvector"})
        kx::import((std::string("korvex.infrastructure.vector_stores.") + store).c_str());
    kx::reexport(m, {{"korvex.infrastructure.vector_stores.in_memory", {"InMemoryVectorStore"}},
                     {"korvex.infrastructure.vector_stores.chroma", {"ChromaVectorStore"}},
                     {"korvex.infrastructure.vector_stores.qdrant", {"QdrantVectorStore"}},
                     {"korvex.infrastructure.vector_stores.milvus", {"MilvusVectorStore"}},
                     {"korvex.infrastructure.vector_stores.pgvector", {"PgVectorStore"}},
                     {"korvex.infrastructure.vector_stores.weaviate", {"WeaviateVectorStore"}},
                     {"korvex.infrastructure.vector_stores.pinecone", {"PineconeVectorStore"}}});
}
