// korvex.application.stages.parallel: ParallelStage, the node that runs every sub-agent on the
// run's Query at once and leaves one entry per sub-agent in parallel_results, in sub-agent order:
// its AgentResponse, or the exception object that ended its call (a C++ exception as the Python
// error it stands for). The calls are asyncio tasks on
// the caller's loop (asyncio.gather); cancelling run() cancels every call still running.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "runtime/failure.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

class ParallelStage : public StageBase {
  public:
    explicit ParallelStage(nb::object agents) : agents_(std::move(agents)) {}

    Task<nb::object> run(nb::object state) override {
        nb::object calls = nb::steal(PyList_New(0));
        if (!calls.is_valid()) throw nb::python_error();
        nb::object it = nb::steal(PyObject_GetIter(agents_.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject* a = PyIter_Next(it.ptr())) {
            nb::object agent = nb::steal(a);
            nb::object call = nb::cast(run_agent(agent, state));
            if (PyList_Append(calls.ptr(), call.ptr()) != 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object results;
        if (PyList_GET_SIZE(calls.ptr()) == 0) {
            results = nb::list();
        } else {
            // gather keeps the order of its arguments; a call cancelled on its own becomes a
            // CancelledError entry, while cancelling run() itself cancels them all and propagates.
            nb::object args = nb::steal(PyList_AsTuple(calls.ptr()));
            nb::object kwargs = nb::dict();
            PyDict_SetItem(kwargs.ptr(), KX_ID(return_exceptions), Py_True);
            PyObject* fut = PyObject_Call(kx::attr_of("asyncio", "gather").ptr(), args.ptr(), kwargs.ptr());
            if (!fut) throw nb::python_error();
            nb::object gathered = nb::steal(fut);
            results = co_await gathered;
        }
        set_attr(state, KX_ID(parallel_results), results);
        co_return state;
    }

    /// One sub-agent's call: its response, or the exception object its call raised (errors
    /// derived from Exception only; cancellation passes).
    static Task<nb::object> run_agent(nb::object agent, nb::object state) {
        auto call = [&] {
            nb::object query = attr(attr(state, KX_ID(query_context)), KX_ID(query));
            return kx::call_method(agent, KX_ID(ainvoke), query);
        };
        kx::Outcome answered = co_await kx::attempt(call);
        co_return answered ? std::move(answered.value) : std::move(answered.error);
    }

    /// The application's list of sub-agents, held by reference and read afresh at every run.
    nb::object agents_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_parallel) {
    using namespace kx::stages;
    auto cls = bind_stage<ParallelStage>(
        m, "ParallelStage",
        "Graph node that runs several sub-agents concurrently on the same query.\n\n"
        "SRP: fan-out only; collects one response or exception per sub-agent and merges "
        "nothing. Pattern: Composite.",
        nb::type_slots(kx::GcSlots<ParallelStage, &ParallelStage::agents_>::slots));
    cls.def(nb::init<nb::object>(), nb::arg("agents").none())
        .def_ro("_agents", &ParallelStage::agents_);
    kx::def_async(
        cls, "_run_agent",
        [](nb::handle, nb::object agent, nb::object state) {
            return ParallelStage::run_agent(std::move(agent), std::move(state));
        },
        nb::arg("agent").none(), nb::arg("state").none());
    kx::set_all(m, {"ParallelStage"});
}
