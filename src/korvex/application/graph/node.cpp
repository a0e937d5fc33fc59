// korvex.application.graph.node: the reserved names START and END, and the `node` decorator that
// turns an async function into a graph node. A function node holds nothing but its function and
// name, so one node may serve any number of graphs and concurrent runs.
#include "application/graph/node.hpp"
#include "runtime/module.hpp"
#include "runtime/task.hpp"

namespace kx::graph {

PyObject* START = nullptr;
PyObject* END = nullptr;
PyTypeObject* FunctionNodeType = nullptr;

void load_node() {
    if (!FunctionNodeType) kx::import("korvex.application.graph.node");
}

namespace {

Task<nb::object> call_and_await(nb::object fn, nb::object state) {
    nb::object awaitable = fn(state);
    co_return co_await awaitable;
}

nb::object make_node(nb::handle fn) {
    nb::object name = fn.attr("__name__");
    if (!FunctionNodeType) {
        PyErr_SetString(PyExc_RuntimeError, "korvex is gone: the interpreter is finalising");
        throw nb::python_error();
    }
    return nb::borrow((PyObject*)FunctionNodeType)(fn, name);
}

int node_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    FunctionNode* n = nb::inst_ptr<FunctionNode>(self);
    Py_VISIT(n->fn_.ptr());
    Py_VISIT(n->name_.ptr());
    return 0;
}

int node_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    FunctionNode* n = nb::inst_ptr<FunctionNode>(self);
    n->fn_ = nb::none();
    n->name_ = nb::none();
    return 0;
}

PyType_Slot node_slots[] = {
    {Py_tp_traverse, (void*)node_traverse},
    {Py_tp_clear, (void*)node_clear},
    {0, nullptr},
};

} // namespace

Task<nb::object> FunctionNode::run(nb::object state) { return call_and_await(fn_, state); }

} // namespace kx::graph

KX_MODULE(korvex_application_graph_node) {
    using namespace kx::graph;
    m.doc() = "Reserved node names and the `node` decorator.";
    START = kx::intern("__start__");
    END = kx::intern("__end__");
    m.attr("START") = nb::borrow(START);
    m.attr("END") = nb::borrow(END);
    m.attr("S") = kx::import("typing").attr("TypeVar")("S");

    kx::import("korvex.domain.interfaces.graph");
    nb::class_<FunctionNode, kx::interfaces::BaseNode> cls(
        m, "_FunctionNode",
        "Adapts a plain async function to BaseNode.\n\nMade by the `node` decorator.",
        nb::is_final(), nb::type_slots(node_slots));
    cls.def(nb::init<nb::object, nb::object>(), nb::arg("fn").none(), nb::arg("name").none())
        .def_ro("_fn", &FunctionNode::fn_)
        .def("__repr__", [](const FunctionNode& n) {
            return nb::steal(PyUnicode_FromFormat("node(%S)", n.name_.ptr()));
        });
    kx::interfaces::bind_node(cls);
    // Generic in this module's S, as a class derived from BaseNode[S].
    nb::object S = m.attr("S");
    cls.attr("__orig_bases__") = nb::make_tuple(nb::type<kx::interfaces::BaseNode>()[S]);
    cls.attr("__parameters__") = nb::make_tuple(S);
    FunctionNodeType = (PyTypeObject*)cls.ptr();
    // The node answers to __name__ like the function it wraps. type.__setattr__ would rename the
    // class itself, so the property goes straight into the class dict.
    nb::object name_prop =
        nb::module_::import_("builtins").attr("property")(
            nb::cpp_function([](const FunctionNode& n) { return n.name_; }, nb::name("__name__")));
    if (PyDict_SetItemString(FunctionNodeType->tp_dict, "__name__", name_prop.ptr()) < 0)
        throw nb::python_error();
    PyType_Modified(FunctionNodeType);
    kx::keep(reinterpret_cast<PyObject**>(&FunctionNodeType), Py_NewRef(cls.ptr()));

    m.def("node", &make_node, nb::arg("fn").none(),
          "Decorator: turns an async function into a BaseNode.\n\n"
          "SRP: adapts a function to the BaseNode protocol. Does NOT add retry/tracing.");
    kx::set_all(m, {"START", "END", "node"});
}
