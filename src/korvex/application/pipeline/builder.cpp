// korvex.application.pipeline.builder: PipelineBuilder, the sequential short form of graph
// assembly. It keeps (label, stage) pairs in the order added and, at every build, chains them
// from START to END in a fresh GraphBuilder. Stages are shared, never copied: every graph built
// from one builder runs the same stage objects.
#include "application/stages/support.hpp"
#include "runtime/module.hpp"

namespace kx::pipeline {
using namespace kx::stages;

namespace {

/// "__start__", "__end__" and the GraphBuilder class; kept until the interpreter finalises.
struct GraphRefs {
    // Owned references, released from the module attributes so that they outlive the local
    // objects.
    PyObject* start;
    PyObject* end;
    PyObject* builder;
};

// Built on the first build() call, so the graph modules are imported only when a pipeline is
// actually built.
const GraphRefs& graph_refs() {
    return kx::kept_refs<GraphRefs>([] {
        nb::module_ node = kx::import("korvex.application.graph.node");
        nb::object start = node.attr("START"), end = node.attr("END");
        nb::object builder = kx::import("korvex.application.graph.builder").attr("GraphBuilder");
        return new GraphRefs{start.release().ptr(), end.release().ptr(), builder.release().ptr()};
    });
}

} // namespace

struct PipelineBuilder {
    /// (label, stage) tuples in the order added; grows with add_stage, only read by build.
    nb::list stages_;

    void add(nb::object stage, nb::object name) {
        nb::object label = name;
        // A None or empty-string name falls back to the stage class's __name__. Other non-str
        // names are used as given. Duplicate labels are not checked here.
        if (name.is_none() ||
            (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0))
            label = attr(nb::handle((PyObject*)Py_TYPE(stage.ptr())), KX_ID(__name__));
        stages_.append(nb::make_tuple(label, stage));
    }

    nb::object build(nb::object checkpointer, nb::object max_steps, nb::object event_bus) const {
        const GraphRefs& g = graph_refs();
        // Each build starts from a new GraphBuilder, so building the same builder twice does not
        // add its nodes twice.
        nb::object graph = nb::borrow(g.builder)();
        nb::object labels = nb::steal(PyList_New(0));
        if (!labels.is_valid()) throw nb::python_error();
        // All nodes are added in insertion order before any edge refers to them.
        for (nb::handle pair : stages_) {
            nb::object label = pair[0];
            graph.attr("add_node")(label, pair[1]);
            if (PyList_Append(labels.ptr(), label.ptr()) != 0) throw nb::python_error();
        }
        Py_ssize_t count = PyList_GET_SIZE(labels.ptr());
        // With no stages, no edges are added and the empty graph goes straight to compile.
        if (count > 0) {
            nb::object add_edge = graph.attr("add_edge");
            add_edge(nb::handle(g.start), nb::handle(PyList_GET_ITEM(labels.ptr(), 0)));
            // For labels [r, k], this adds START→r, then r→k, then k→END. With a single stage a,
            // the loop body never runs, leaving START→a and a→END.
            for (Py_ssize_t i = 0; i + 1 < count; ++i)
                add_edge(nb::handle(PyList_GET_ITEM(labels.ptr(), i)),
                         nb::handle(PyList_GET_ITEM(labels.ptr(), i + 1)));
            add_edge(nb::handle(PyList_GET_ITEM(labels.ptr(), count - 1)), nb::handle(g.end));
        }
        return graph.attr("compile")(nb::arg("checkpointer") = checkpointer,
                                     nb::arg("max_steps") = max_steps,
                                     nb::arg("event_bus") = event_bus);
    }
};

} // namespace kx::pipeline

KX_MODULE(korvex_application_pipeline_builder) {
    using namespace kx::pipeline;
    nb::class_<PipelineBuilder>(
        m, "PipelineBuilder",
        "Chains stages into a strictly linear compiled graph, START to END in the order added.\n\n"
        "SRP: sequential graph assembly only; adds no behaviour of its own. Pattern: Builder.")
        .def(nb::init<>())
        .def_ro("_stages", &PipelineBuilder::stages_)
        .def(
            "add_stage",
            [](nb::object self, nb::object stage, nb::object name) {
                // Returns the same Python object, so calls can be chained as
                // add_stage(...).add_stage(...).
                nb::cast<PipelineBuilder&>(self).add(std::move(stage), std::move(name));
                return self;
            },
            nb::arg("stage").none(), nb::arg("name").none() = nb::none(),
            "Append a stage under `name`, or under its class name when no name is given.")
        .def(
            "retrieval_preset",
            [](nb::object self, nb::object retriever, nb::object reranker, nb::object config) {
                auto& b = nb::cast<PipelineBuilder&>(self);
                // The labels are fixed, so calling this twice on one builder adds two nodes with
                // the same label.
                b.add(std::move(retriever), nb::str("RetrieverStage"));
                // Without a reranker, only the retriever stage is appended.
                if (!reranker.is_none()) b.add(std::move(reranker), nb::str("RerankerStage"));
                return self;
            },
            nb::arg("retriever").none(), nb::arg("reranker").none() = nb::none(),
            nb::arg("config").none() = nb::none(),
            "Add a retriever stage and, when given, a reranker stage under their fixed labels.")
        .def("build", &PipelineBuilder::build, nb::arg("checkpointer").none() = nb::none(),
             nb::arg("max_steps").none() = 200, nb::arg("event_bus").none() = nb::none(),
             "Compile the stages, chained from START to END, into a CompiledGraph.");
    kx::set_all(m, {"PipelineBuilder"});
}
