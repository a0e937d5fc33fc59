// korvex.application.stages.aggregator: AggregatorStage, the node that merges parallel_results
// into the run's answer through a BaseMerger strategy, and DefaultMerger, which joins the text
// outputs of the successful responses with a blank line. run() awaits nothing.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "domain/entities/records.hpp"
#include "runtime/class_ref.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

/// merge(results): the answer text from the entries of parallel_results. The port's own body
/// gives None.
#define KX_MERGER_OPS(OP)                                                                          \
    OP(sync, merge,                                                                                \
       "Merge the parallel results (AgentResponse objects or the exceptions of failed "            \
       "sub-agents, in sub-agent order) into one answer text and return it.",                      \
       (pos, results))

/// A merge strategy: one synchronous operation from the entries of parallel_results
/// (AgentResponse or exception objects) to the answer text.
struct BaseMerger {
    virtual ~BaseMerger() = default;
    KX_MERGER_OPS(KX_PORT_VIRTUAL)
};

using Port = BaseMerger;
KX_MERGER_OPS(KX_PORT_BODY)

/// Trampoline of BaseMerger or of a C++ merger `Base`: the results by position.
template <class Base = BaseMerger> struct MergerTrampoline : Base {
    NB_TRAMPOLINE(Base);
    KX_MERGER_OPS(KX_PORT_OVERRIDE)
};

/// Joins the text outputs of the AgentResponse entries with a blank line; skips the rest.
struct DefaultMerger : BaseMerger {
    nb::object merge(nb::object results) override {
        PyObject* response_type = kx::entities::agent_response_type();
        nb::object texts = nb::steal(PyList_New(0));
        if (!texts.is_valid()) throw nb::python_error();
        nb::object it = nb::steal(PyObject_GetIter(results.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject* e = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(e);
            int is_response = PyObject_IsInstance(entry.ptr(), response_type);
            if (is_response < 0) throw nb::python_error();
            if (!is_response) continue;
            nb::object output = attr(entry, KX_ID(output));
            if (PyUnicode_Check(output.ptr()) && PyList_Append(texts.ptr(), output.ptr()) != 0)
                throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::str sep("\n\n");
        PyObject* joined = PyUnicode_Join(sep.ptr(), texts.ptr());
        if (!joined) throw nb::python_error();
        return nb::steal(joined);
    }
};

/// DefaultMerger, made by AggregatorStage when it is given no merger; set when the module
/// loads.
kx::ClassRef default_merger_type{"korvex.application.stages.aggregator"};

class AggregatorStage : public StageBase {
  public:
    explicit AggregatorStage(nb::object merger)
        : merger_(merger.is_none() ? nb::borrow(default_merger_type.get())() : std::move(merger)) {}

    Task<nb::object> run(nb::object state) override {
        merge_into(state);
        co_return state;
    }

    void merge_into(nb::handle state) {
        nb::object results = attr(state, KX_ID(parallel_results));
        nb::object answer = call_method(KX_ID(merge), {merger_, results});
        set_attr(state, KX_ID(answer), answer);
    }

    /// BaseMerger; set once by the constructor (a new DefaultMerger when none is given).
    nb::object merger_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_aggregator) {
    using namespace kx::stages;
    auto base = kx::port::bind<BaseMerger, MergerTrampoline<>>(
        m, "BaseMerger",
        "Strategy that merges the parallel results of sub-agents into one answer text.\n\n"
        "SRP: merging only. Pattern: Strategy.");
    {
        auto& cls = base;
        using Own = BaseMerger;
        KX_MERGER_OPS(KX_PORT_DEF)
    }
    kx::port::make_abstract(base, {KX_MERGER_OPS(KX_PORT_NAME)});

    auto merger = nb::class_<DefaultMerger, BaseMerger>(
        m, "DefaultMerger",
        "Joins the text outputs of the successful sub-agent responses with blank lines.\n\n"
        "SRP: merging only; skips exceptions and non-text outputs. Pattern: Strategy.");
    merger.def(nb::init<>())
        .def("merge", KX_OWN_BODY(DefaultMerger, merge), nb::arg("results").none(),
             "Join the text outputs of the successful responses with blank lines and return "
             "the text; exceptions and non-text outputs are skipped.");
    kx::port::make_concrete(merger);
    default_merger_type.set(merger.ptr());

    auto cls = bind_stage<AggregatorStage>(
        m, "AggregatorStage",
        "Graph node that merges the parallel results into the run's answer.\n\n"
        "SRP: fan-in only; retrieves nothing and calls no LLM. Pattern: Strategy (BaseMerger).",
        nb::type_slots(kx::GcSlots<AggregatorStage, &AggregatorStage::merger_>::slots));
    cls.def(nb::init<nb::object>(), nb::arg("merger").none() = nb::none())
        .def_ro("_merger", &AggregatorStage::merger_);
    kx::set_all(m, {"BaseMerger", "DefaultMerger", "AggregatorStage"});
}
