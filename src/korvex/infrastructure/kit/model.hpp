// The in-process model kit: an adapter that runs a model library in the process (a
// sentence-transformers model, a transformers pipeline, llama.cpp) loads the model lazily, on
// its one worker thread, by the first job that needs it, and runs every call as one job on that
// worker, awaited on the caller's loop: Ok(value) or Err(<port's error>(text)); cancellation
// always passes. The constructor and the module load import nothing.
//
//   struct CrossEncoderReranker : kx::kit::InProcess<kx::kit::Reranker> {
//       nb::object load() { return load_once([&] { return build_the_model(); }); }  // worker
//       ... co_await run(self, executor_, "_score_sync", pairs) ...                 // loop
//   };
//
// Threads: model_ is written once, on the worker; executor_ is fixed at construction. GIL held
// except where the model library releases it.
#pragma once

#include "infrastructure/kit/adapter.hpp"
#include "infrastructure/kit/hosted.hpp"
#include "infrastructure/model_support.hpp"

namespace kx::kit {

template <class Base> struct InProcess : Base {
    /// `_model`: None until a load succeeds; written once, only on the worker thread.
    nb::object model_ = nb::none();
    /// `_executor`: the one-worker pool that runs every load and call of this adapter.
    nb::object executor_ = kx::infrastructure::make_pool();

    KX_PY_FIELDS(Base, model_, executor_)

    /// On the worker: the model, built by `build()` on the first call that succeeds.
    template <class Build> nb::object load_once(Build&& build) {
        if (!model_.is_none()) return model_;
        nb::object built = build();
        model_ = built;
        return built;
    }

    /// `self.<method>(arg)` as one job on `executor`, awaited on the running loop: Ok(value) or
    /// Err(<port's error>(text)).
    static Task<nb::object> run(nb::object self, nb::object executor, const char* method,
                                nb::object arg) {
        return kx::infrastructure::run_job(std::move(executor), std::move(self), method,
                                           std::move(arg), Base::error());
    }
};

} // namespace kx::kit
