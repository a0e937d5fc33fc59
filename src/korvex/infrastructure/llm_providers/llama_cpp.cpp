// korvex.infrastructure.llm_providers.llama_cpp: LlamaCppProvider, a GGUF model run in the
// process by llama_cpp.Llama. llama_cpp is imported, and the model read, by the first generation
// on the provider's one worker; the constructor touches neither. Not registered by name:
// applications build it directly.
#include "infrastructure/kit/adapter.hpp"
#include "infrastructure/llm_providers/in_process.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

/// Tokens a generation may produce; fixed, whatever n_ctx is.
constexpr int kMaxTokens = 2048;

struct LlamaCppProvider : kx::kit::LLM {
    static constexpr kx::kit::AdapterInfo info{
        "LlamaCppProvider", nullptr,
        "In-process local LLM via the llama.cpp binding for GGUF models.\n"
        "SRP: wraps llama_cpp.Llama into BaseLLMProvider. Does NOT download models.\n"
        "Model loads lazily on first call; blocking inference runs in a threadpool.\n"
        "Pattern: Adapter."};
    nb::object model_path_;   ///< `_model_path`: the GGUF file
    nb::object n_ctx_;        ///< `_n_ctx`, handed to Llama
    nb::object n_gpu_layers_; ///< `_n_gpu_layers`, handed to Llama
    nb::dict kwargs_;         ///< `_kwargs`: further options of Llama, in order
    /// `_llm`: None until a load succeeds; written once, only on the worker thread.
    nb::object llm_;
    /// `_executor`: the one-worker pool that runs every load and generation of this provider.
    nb::object executor_;

    LlamaCppProvider(nb::object model_path, nb::object n_ctx, nb::object n_gpu_layers,
                     nb::dict kwargs)
        : model_path_(std::move(model_path)), n_ctx_(std::move(n_ctx)),
          n_gpu_layers_(std::move(n_gpu_layers)), kwargs_(std::move(kwargs)), llm_(nb::none()),
          executor_(kx::infrastructure::make_pool()) {}

    KX_PY_FIELDS(kx::kit::LLM, model_path_, n_ctx_, n_gpu_layers_, kwargs_, llm_, executor_)

    /// `_load`, on the worker: the model, read by the first call that succeeds.
    nb::object load() {
        if (!llm_.is_none()) return llm_;
        nb::object llama =
            kx::infrastructure::import_entry("llama_cpp", "Llama", "llama-cpp-python", "LlamaCppProvider");
        nb::object built = kx::infrastructure::call_with_extras(
            llama, nb::handle(),
            {{"model_path", model_path_}, {"n_ctx", n_ctx_}, {"n_gpu_layers", n_gpu_layers_}},
            kwargs_);
        llm_ = built;
        return built;
    }

    /// `_invoke_sync`, on the worker: one completion, its text exactly as the model gives it.
    nb::object invoke_sync(nb::handle self, nb::handle prompt) {
        nb::object model = self.attr("_load")();
        nb::object result = model(prompt, "max_tokens"_a = kMaxTokens);
        nb::object first = kx::infrastructure::at(kx::infrastructure::item(result, "choices"), 0);
        return kx::infrastructure::item(first, "text");
    }

    Task<nb::object> ainvoke(nb::object messages, nb::kwargs) override {
        return in_process_ainvoke(nb::find(this), executor_, std::move(messages));
    }
    nb::object astream(nb::object messages, nb::kwargs kwargs) override {
        return in_process_astream(nb::find(this), this, std::move(messages), std::move(kwargs));
    }
};

} // namespace
} // namespace kx::llm_providers

KX_MODULE(korvex_infrastructure_llm_providers_llama_cpp) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    using Provider = LlamaCppProvider;
    auto cls = kx::kit::declare<Provider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Provider> v, nb::object model_path, nb::object n_ctx,
           nb::object n_gpu_layers, nb::kwargs kwargs) {
            kx::kit::construct<Provider>(v, std::move(model_path), std::move(n_ctx),
                                                    std::move(n_gpu_layers), std::move(kwargs));
        },
        "model_path"_a.none(), "n_ctx"_a.none() = 4096, "n_gpu_layers"_a.none() = 0, "kwargs"_a);
    cls.def_ro("_model_path", &Provider::model_path_);
    cls.def_ro("_n_ctx", &Provider::n_ctx_);
    cls.def_ro("_n_gpu_layers", &Provider::n_gpu_layers_);
    cls.def_ro("_kwargs", &Provider::kwargs_);
    cls.def_ro("_llm", &Provider::llm_);
    bind_in_process(cls, true, "[ASSISTANT]:");
}
