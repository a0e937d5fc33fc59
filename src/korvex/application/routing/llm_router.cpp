// korvex.application.routing.llm_router: LLMRouter, the router of a conditional edge that asks an
// LLM for one of its allowed keys. The reply is cleaned (white space, then quote characters) and
// must equal a key exactly; anything else, and a provider's Err, selects the first key. The
// router keeps nothing between calls, so one router may serve many runs at once.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "runtime/module.hpp"

namespace kx::routing {
using namespace kx::stages;

namespace {

/// The query text as a quoted literal: the str's own repr (quote choice and escapes), also for
/// str subclasses that override __repr__.
nb::object quote(nb::handle text) {
    PyObject* r = PyUnicode_Check(text.ptr()) ? PyUnicode_Type.tp_repr(text.ptr())
                                              : PyObject_Repr(text.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

} // namespace

class LLMRouter : public RouterBase {
  public:
    LLMRouter(nb::object llm, nb::object system_prompt, nb::object valid_keys)
        : llm_(std::move(llm)), system_prompt_(std::move(system_prompt)),
          valid_keys_(std::move(valid_keys)) {}

    Task<nb::object> route(nb::object state) override {
        nb::object messages = nb::steal(PyList_New(2));
        if (!messages.is_valid()) throw nb::python_error();
        PyList_SET_ITEM(messages.ptr(), 0, chat_message(KX_ID(system), system_prompt_).release().ptr());
        PyList_SET_ITEM(messages.ptr(), 1,
                        chat_message(KX_ID(user), user_content(state)).release().ptr());
        nb::object pending = call_method(KX_ID(ainvoke), {llm_, messages});
        nb::object result = co_await pending;
        if (outcome(result) == Outcome::ok) {
            nb::object reply = payload(result, Outcome::ok);
            nb::object cleaned = reply.attr("strip")().attr("strip")(nb::str("'\""));
            int found = PySequence_Contains(valid_keys_.ptr(), cleaned.ptr());
            if (found < 0) throw nb::python_error();
            if (found) co_return cleaned;
        }
        co_return first_key();
    }

    /// The user message: the query as a quoted literal and the allowed keys in single quotes.
    nb::object user_content(nb::handle state) const {
        nb::object text;
        PyObject* qc = PyObject_GetAttr(state.ptr(), KX_ID(query_context));
        if (!qc) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
        }
        nb::object query_context = nb::steal(qc);
        if (query_context.is_valid() && !query_context.is_none())
            text = attr(attr(query_context, KX_ID(query)), KX_ID(text));
        else
            text = nb::str(state);
        nb::object quoted = quote(text);

        nb::object quoted_keys = nb::steal(PyList_New(0));
        if (!quoted_keys.is_valid()) throw nb::python_error();
        nb::object it = nb::steal(PyObject_GetIter(valid_keys_.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject* k = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(k);
            nb::str key_text(key);
            nb::object q = nb::steal(PyUnicode_FromFormat("'%U'", key_text.ptr()));
            if (!q.is_valid() || PyList_Append(quoted_keys.ptr(), q.ptr()) != 0)
                throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::str sep(", ");
        nb::object keys = nb::steal(PyUnicode_Join(sep.ptr(), quoted_keys.ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        PyObject* content = PyUnicode_FromFormat(
            "Given the query: %U\nRespond with exactly one of these routing keys: %U.\n"
            "Output only the key, nothing else.",
            quoted.ptr(), keys.ptr());
        if (!content) throw nb::python_error();
        return nb::steal(content);
    }

    /// valid_keys[0]; an empty list raises IndexError.
    nb::object first_key() const {
        PyObject* k = PySequence_GetItem(valid_keys_.ptr(), 0);
        if (!k) throw nb::python_error();
        return nb::steal(k);
    }

    /// BaseLLMProvider asked on every call; set once, shared with whoever built it.
    nb::object llm_;
    /// Content of the system message, sent unchanged; set once.
    nb::object system_prompt_;
    /// The allowed keys in order, the first one the fallback; set once, held by reference.
    nb::object valid_keys_;
};

} // namespace kx::routing

KX_MODULE(korvex_application_routing_llm_router) {
    using namespace kx::routing;
    auto cls = bind_router<LLMRouter>(
        m, "LLMRouter",
        "Routes a conditional edge by asking an LLM for one of the allowed keys.\n\n"
        "SRP: routing by LLM only; runs no nodes. Falls back to the first key when the reply "
        "is not a valid key or the provider fails. Pattern: Strategy.",
        nb::type_slots(
            kx::GcSlots<LLMRouter, &LLMRouter::llm_, &LLMRouter::system_prompt_,
                        &LLMRouter::valid_keys_>::slots));
    cls.def(nb::init<nb::object, nb::object, nb::object>(), nb::arg("llm").none(),
            nb::arg("system_prompt").none(), nb::arg("valid_keys").none())
        .def_ro("_llm", &LLMRouter::llm_)
        .def_ro("_system_prompt", &LLMRouter::system_prompt_)
        .def_ro("_valid_keys", &LLMRouter::valid_keys_);
    kx::set_all(m, {"LLMRouter"});
}
