// korvex.infrastructure.embedders: loads the embedder modules, each of which registers its adapter under
// its short name as it loads, and offers their classes under the package's name.
#include "runtime/reexport.hpp"

KX_MODULE(korvex_infrastructure_embedders) {
    kx::reexport(m, {
                                {"korvex.infrastructure.embedders.openai_embedder",
                                 {"OpenAIEmbedder"}},
                                {"korvex.infrastructure.embedders.cohere_embedder",
                                 {"CohereEmbedder"}},
                                {"korvex.infrastructure.embedders.sentence_transformer",
                                 {"SentenceTransformerEmbedder"}},
                                {"korvex.infrastructure.embedders.huggingface_embedder",
                                 {"HuggingFaceEmbedder"}},
                                {"korvex.infrastructure.embedders.ollama_embedder",
                                 {"OllamaEmbedder"}},
                            });
}
