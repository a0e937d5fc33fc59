// Helpers of support.hpp. The cached types and names are leaked on purpose: they live as long as
// the process, and a static object wrapper would be destroyed after the interpreter.
#include "application/stages/support.hpp"

#include "runtime/common.hpp"
#include "runtime/module_table.hpp"
#include "shared/events.hpp"
#include "shared/result.hpp"

#include <stdexcept>

namespace kx::stages {

namespace {

PyObject* take(const char* module, const char* name) {
    nb::object value = kx::import(module).attr(name);
    return value.release().ptr();
}

} // namespace

const Refs& refs() {
    static Refs* r = nullptr;
    if (!r) {
        auto* n = new Refs();
        kx::result::load();
        kx::events::load();
        n->AgentResponse = take("korvex.domain.entities.response", "AgentResponse");
        n->Chunk = take("korvex.domain.entities.chunk", "Chunk");
        n->RerankerConfig = take("korvex.domain.entities.reranker_config", "RerankerConfig");
        nb::object mode = kx::import("korvex.domain.entities.config").attr("OutputMode");
        n->mode_off = nb::object(mode.attr("OFF")).release().ptr();
        n->mode_enforce = nb::object(mode.attr("ENFORCE")).release().ptr();
        n->json_loads = take("json", "loads");
        n->gather = take("asyncio", "gather");
        r = n;
    }
    return *r;
}

const Names& names() {
    static Names* n = nullptr;
    if (!n) {
        auto* m = new Names();
#define KX_NAME(x) m->x = kx::intern(#x);
        KX_NAME(query_context)
        KX_NAME(query)
        KX_NAME(text)
        KX_NAME(agent_config) KX_NAME(retrieval) KX_NAME(top_k) KX_NAME(top_n)
            KX_NAME(score_threshold) KX_NAME(metadata_filter) KX_NAME(chunks)
                KX_NAME(reranker_scores) KX_NAME(warnings) KX_NAME(answer)
                    KX_NAME(structured_answer) KX_NAME(stream_gen) KX_NAME(parallel_results)
                        KX_NAME(prompt_name) KX_NAME(stream) KX_NAME(output) KX_NAME(schema)
                            KX_NAME(mode) KX_NAME(content) KX_NAME(id) KX_NAME(score) KX_NAME(value)
                                KX_NAME(error) KX_NAME(role) KX_NAME(system) KX_NAME(user)
                                    KX_NAME(aretrieve) KX_NAME(arerank) KX_NAME(ainvoke)
                                        KX_NAME(astream) KX_NAME(get) KX_NAME(format) KX_NAME(merge)
                                            KX_NAME(message) KX_NAME(stage) KX_NAME(document_id)
                                                KX_NAME(return_exceptions) KX_NAME(history)
                                                    KX_NAME(__name__)
#undef KX_NAME
                                                        n = m;
    }
    return *n;
}

Outcome outcome(nb::handle result) {
    if (kx::is_ok(result)) return Outcome::ok;
    if (kx::is_err(result)) return Outcome::err;
    return Outcome::other;
}

nb::object payload(nb::handle result, Outcome kind) {
    return nb::borrow(kind == Outcome::ok ? kx::ok_value(result) : kx::err_error(result));
}

void set_attr(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::object message_text(const char* prefix, nb::handle error) {
    nb::str text = nb::str(error);
    nb::str head(prefix);
    PyObject* joined = PyUnicode_Concat(head.ptr(), text.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

void add_warning(nb::handle state, const char* prefix, nb::handle error, const char* stage) {
    nb::object warning = kx::events::pipeline_warning(message_text(prefix, error), nb::str(stage));
    nb::object list = attr(state, names().warnings);
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), warning.ptr()) != 0) throw nb::python_error();
    } else {
        list.attr("append")(warning);
    }
}

nb::object chat_message(PyObject* role, nb::handle content) {
    const Names& n = names();
    nb::object d = nb::steal(PyDict_New());
    if (!d.is_valid() || PyDict_SetItem(d.ptr(), n.role, role) != 0 ||
        PyDict_SetItem(d.ptr(), n.content, content.ptr()) != 0)
        throw nb::python_error();
    return d;
}

nb::object call_method(PyObject* name, std::initializer_list<nb::handle> args, PyObject* keys) {
    if (args.size() == 0) throw std::length_error("call_method needs the receiver");
    return kx::call_method_list(args.begin()[0], name, args.begin() + 1, args.size() - 1, keys);
}

bool equal(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr()) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

} // namespace kx::stages
