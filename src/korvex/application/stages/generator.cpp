// korvex.application.stages.generator: GeneratorStage, the node that builds the chat message list
// (system prompt, history, context and question), asks the LLM for the answer or keeps its stream
// unread, and fills the structured answer from the JSON reply when the agent asks for one.
// run() suspends only while awaiting ainvoke; the registry lookup, the template formatting and the
// JSON decoding run synchronously on the caller's event loop.
#include "application/stages/node.hpp"
#include "application/stages/support.hpp"
#include "domain/entities/records.hpp"
#include "runtime/failure.hpp"
#include "runtime/module.hpp"

namespace kx::stages {

namespace {

constexpr const char* BUILTIN_SYSTEM_PROMPT =
    "You are a helpful assistant. Answer the question using the provided context.";
constexpr const char* STAGE = "GeneratorStage";

/// The JSON type name of a decoded value, for the error of an answer that is not an object.
const char* json_kind(PyObject* v) {
    if (v == Py_None) return "null";
    if (PyBool_Check(v)) return "boolean";
    if (PyLong_Check(v) || PyFloat_Check(v)) return "number";
    if (PyUnicode_Check(v)) return "string";
    if (PyList_Check(v)) return "array";
    return Py_TYPE(v)->tp_name;
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) throw nb::python_error();
}

/// The chunk contents in order, two line feeds between neighbours.
nb::object join_context(nb::handle chunks) {
    nb::object contents = nb::steal(PyList_New(0));
    if (!contents.is_valid()) throw nb::python_error();
    nb::object it = nb::steal(PyObject_GetIter(chunks.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject* c = PyIter_Next(it.ptr())) {
        nb::object chunk = nb::steal(c);
        append(contents, attr(chunk, KX_ID(content)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::str sep("\n\n");
    PyObject* joined = PyUnicode_Join(sep.ptr(), contents.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

} // namespace

class GeneratorStage : public StageBase {
  public:
    GeneratorStage(nb::object llm, nb::object registry)
        : llm_(std::move(llm)), registry_(std::move(registry)) {}

    Task<nb::object> run(nb::object state) override {
        nb::object config = attr(state, KX_ID(agent_config));
        nb::object system_prompt = resolve_system_prompt(attr(config, KX_ID(prompt_name)), state);
        nb::object context = join_context(attr(state, KX_ID(chunks)));
        nb::object query_context = attr(state, KX_ID(query_context));
        nb::str question(attr(attr(query_context, KX_ID(query)), KX_ID(text)));
        PyObject* um =
            PyUnicode_FromFormat("Context:\n%U\n\nQuestion: %U", context.ptr(), question.ptr());
        if (!um) throw nb::python_error();
        nb::object user_message = nb::steal(um);

        nb::object messages = nb::steal(PyList_New(0));
        if (!messages.is_valid()) throw nb::python_error();
        append(messages, chat_message(KX_ID(system), system_prompt));
        nb::object history = attr(query_context, KX_ID(history));
        nb::object it = nb::steal(PyObject_GetIter(history.ptr()));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject* entry = PyIter_Next(it.ptr()))
            append(messages, nb::steal(entry));
        if (PyErr_Occurred()) throw nb::python_error();
        append(messages, chat_message(KX_ID(user), user_message));

        if (truthy(attr(config, KX_ID(stream)))) {
            // The stream is kept unread: adapters contact their provider on the first read.
            set_attr(state, KX_ID(stream_gen), call_method(KX_ID(astream), {llm_, messages}));
            co_return state;
        }
        nb::object pending = call_method(KX_ID(ainvoke), {llm_, messages});
        nb::object result = co_await pending;
        Outcome kind = outcome(result);
        if (kind == Outcome::ok) {
            nb::object text = payload(result, kind);
            set_attr(state, KX_ID(answer), text);
            maybe_parse_structured(state, text);
        } else if (kind == Outcome::err) {
            add_warning(state, "Generation failed: ", payload(result, kind), STAGE);
        }
        co_return state;
    }

    /// The system prompt for `name`: the registry's template formatted with no values, or the
    /// built-in prompt when there is no registry or it answers with anything but an Ok.
    nb::object resolve_system_prompt(nb::object name, nb::object state) {
        if (registry_.is_none()) return nb::str(BUILTIN_SYSTEM_PROMPT);
        nb::object result = call_method(KX_ID(get), {registry_, name});
        Outcome kind = outcome(result);
        if (kind == Outcome::ok) return call_method(KX_ID(format), {payload(result, kind)});
        return nb::str(BUILTIN_SYSTEM_PROMPT);
    }

    /// Fills state.structured_answer from the JSON answer when a schema is set and the mode is not
    /// OFF. A failure is a warning in ENFORCE and nothing in BEST_EFFORT; only errors outside
    /// Exception (cancellation) leave.
    nb::object maybe_parse_structured(nb::object state, nb::object text) {
        nb::object output = attr(attr(state, KX_ID(agent_config)), KX_ID(output));
        nb::object schema = attr(output, KX_ID(schema));
        nb::object mode = attr(output, KX_ID(mode));
        if (schema.is_none() || equal(mode, kx::entities::output_mode("OFF"))) return state;
        auto parse = [&] {
            PyObject* decoded = PyObject_CallOneArg(kx::attr_of("json", "loads").ptr(), text.ptr());
            if (!decoded) throw nb::python_error();
            nb::object value = nb::steal(decoded);
            if (!PyDict_Check(value.ptr())) {
                PyErr_Format(PyExc_TypeError, "expected a JSON object, got %s",
                             json_kind(value.ptr()));
                throw nb::python_error();
            }
            nb::object args = nb::steal(PyTuple_New(0));
            PyObject* made = PyObject_Call(schema.ptr(), args.ptr(), value.ptr());
            if (!made) throw nb::python_error();
            set_attr(state, KX_ID(structured_answer), nb::steal(made));
            return nb::none();
        };
        kx::Outcome parsed = kx::capture(parse);
        if (!parsed && equal(mode, kx::entities::output_mode("ENFORCE")))
            add_warning(state, "Structured parsing failed: ", parsed.error, STAGE);
        return state;
    }

    /// BaseLLMProvider; set once by the constructor, shared with whoever built it.
    nb::object llm_;
    /// BasePromptRegistry or None; set once by the constructor, shared with whoever built it.
    nb::object registry_;
};

} // namespace kx::stages

KX_MODULE(korvex_application_stages_generator) {
    using namespace kx::stages;
    auto cls = bind_stage<GeneratorStage>(
        m, "GeneratorStage",
        "Graph node that asks the LLM for the answer, or keeps its stream when the agent "
        "streams.\n\n"
        "SRP: generation only; does NOT retrieve or rerank. "
        "Pattern: Template Method (prompt, messages, completion, structured parsing).",
        nb::type_slots(
            kx::GcSlots<GeneratorStage, &GeneratorStage::llm_, &GeneratorStage::registry_>::slots));
    cls.def(nb::init<nb::object, nb::object>(), nb::arg("llm").none(),
            nb::arg("registry").none() = nb::none())
        .def_ro("_llm", &GeneratorStage::llm_)
        .def_ro("_registry", &GeneratorStage::registry_)
        .def(
            "_resolve_system_prompt",
            [](GeneratorStage& s, nb::object name, nb::object state) {
                return s.resolve_system_prompt(std::move(name), std::move(state));
            },
            nb::arg("name").none(), nb::arg("state").none())
        .def(
            "_maybe_parse_structured",
            [](GeneratorStage& s, nb::object state, nb::object text) {
                return s.maybe_parse_structured(std::move(state), std::move(text));
            },
            nb::arg("state").none(), nb::arg("text").none());
    kx::set_all(m, {"GeneratorStage"});
}
