// korvex.infrastructure.llm_providers.hf_pipeline: HuggingFacePipelineProvider, a language model
// run in the process by a transformers "text-generation" pipeline. transformers is imported,
// and the pipeline built, by the first generation on the provider's one worker; the constructor
// touches neither. Not registered by name: applications build it directly.
#include "infrastructure/kit/adapter.hpp"
#include "infrastructure/llm_providers/in_process.hpp"
#include "infrastructure/model_support.hpp"
#include "runtime/module.hpp"

namespace kx::llm_providers {
namespace {
using namespace nb::literals;

struct HuggingFacePipelineProvider : kx::kit::LLM {
    static constexpr kx::kit::AdapterInfo info{
        "HuggingFacePipelineProvider", nullptr,
        "In-process local LLM via transformers text-generation pipeline.\n"
        "SRP: wraps a transformers pipeline into BaseLLMProvider. Does NOT fine-tune.\n"
        "Model loads lazily on first call; blocking inference runs in a threadpool.\n"
        "Pattern: Adapter."};
    nb::object model_name_;     ///< `_model_name`, handed to `pipeline` as `model`
    nb::object device_;         ///< `_device`, handed to `pipeline` as `device`
    nb::object max_new_tokens_; ///< `_max_new_tokens`, sent with every generation
    nb::dict kwargs_;           ///< `_kwargs`: further options of `pipeline`, in order
    /// `_pipeline`: None until a load succeeds; written once, only on the worker thread.
    nb::object pipeline_;
    /// `_executor`: the one-worker pool that runs every load and generation of this provider.
    nb::object executor_;

    HuggingFacePipelineProvider(nb::object model_name, nb::object device, nb::object max_new_tokens,
                                nb::dict kwargs)
        : model_name_(std::move(model_name)), device_(std::move(device)),
          max_new_tokens_(std::move(max_new_tokens)), kwargs_(std::move(kwargs)),
          pipeline_(nb::none()), executor_(kx::infrastructure::make_pool()) {}

    KX_PY_FIELDS(kx::kit::LLM, model_name_, device_, max_new_tokens_, kwargs_, pipeline_,
                 executor_)

    /// `_load`, on the worker: the pipeline, built by the first call that succeeds.
    nb::object load() {
        if (!pipeline_.is_none()) return pipeline_;
        // The install message names two packages: "Install 'transformers' and 'torch' ...".
        nb::object pipeline = kx::infrastructure::import_entry(
            "transformers", "pipeline", "transformers' and 'torch", "HuggingFacePipelineProvider");
        nb::object built =
            kx::infrastructure::call_with_extras(pipeline, nb::make_tuple("text-generation"),
                                        {{"model", model_name_}, {"device", device_}}, kwargs_);
        pipeline_ = built;
        return built;
    }

    /// `_invoke_sync`, on the worker: one generation, its text exactly as the pipeline gives it.
    nb::object invoke_sync(nb::handle self, nb::handle prompt) {
        nb::object model = self.attr("_load")();
        nb::object result =
            model(prompt, "max_new_tokens"_a = max_new_tokens_, "return_full_text"_a = false);
        return kx::infrastructure::item(kx::infrastructure::at(result, 0), "generated_text");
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

KX_MODULE(korvex_infrastructure_llm_providers_hf_pipeline) {
    using namespace kx::llm_providers;
    using namespace nb::literals;
    using Provider = HuggingFacePipelineProvider;
    auto cls = kx::kit::declare<Provider>(m);
    cls.def(
        "__init__",
        [](nb::pointer_and_handle<Provider> v, nb::object model_name, nb::object device,
           nb::object max_new_tokens, nb::kwargs kwargs) {
            kx::kit::construct<Provider>(v, std::move(model_name), std::move(device),
                                                    std::move(max_new_tokens), std::move(kwargs));
        },
        "model_name"_a.none(), "device"_a.none() = "cpu", "max_new_tokens"_a.none() = 512,
        "kwargs"_a);
    cls.def_ro("_model_name", &Provider::model_name_);
    cls.def_ro("_device", &Provider::device_);
    cls.def_ro("_max_new_tokens", &Provider::max_new_tokens_);
    cls.def_ro("_kwargs", &Provider::kwargs_);
    cls.def_ro("_pipeline", &Provider::pipeline_);
    bind_in_process(cls, false, "assistant:");
}
