// korvex._testing_records: three small record types that exercise every path of the record
// factory (defaults, list/dict/generic factories, keyword-only fields, frozen, no fields), and
// hooks that run the C++ record, result and event helpers. Only the tests import it.
#include "runtime/module.hpp"
#include "runtime/record.hpp"
#include "shared/events.hpp"
#include "shared/result.hpp"

#include <vector>

// Builds three record types with different field layouts, then exposes the record, result and
// event helpers so tests can call them directly.
KX_MODULE(korvex__testing_records) {
    using namespace kx::rec;
    const char* mod = "korvex._testing_records";
    nb::handle list_t((PyObject*)&PyList_Type), dict_t((PyObject*)&PyDict_Type);
    nb::handle bytes_t((PyObject*)&PyByteArray_Type);

    // Keyword-only field with default 5; it comes last, after z's default of 3.
    Field w = with_default("w", nb::int_(5), "int");
    w.kw_only = true;
    // The trailing false makes Probe mutable, so set_field can write its slots; Frozen and Empty
    // pass true.
    nb::object probe =
        make_type({mod,
                   "Probe",
                   {required("x", "int"), with_factory("items", nb::borrow(list_t), "list"),
                    with_factory("meta", nb::borrow(dict_t), "dict"),
                    with_default("z", nb::int_(3), "int"), w},
                   false});
    // Reads each slot by index up to the type's field count, so the list follows declaration
    // order: x, items, meta, z, w.
    def_method(probe, "field_values", [](nb::handle self) {
        nb::list out;
        for (Py_ssize_t i = 0; i < field_count(self.type()); ++i)
            out.append(nb::handle(get(self.ptr(), i)));
        return out;
    });
    m.attr("Probe") = probe;

    // d is required yet keyword-only, and e is built by calling bytearray for each new record.
    Field d = required("d", "str");
    d.kw_only = true;
    Field e = with_factory("e", nb::borrow(bytes_t), "bytearray");
    e.kw_only = true;
    m.attr("Frozen") =
        make_type({mod,
                   "Frozen",
                   {required("a", "int"), required("b", "int"), required("c", "int"), d, e},
                   true});

    m.attr("Empty") = make_type({mod, "Empty", {}, true, "An empty record."});

    m.def("is_record_type", [](nb::handle t) { return is_record_type(t); });
    m.def("field_count", [](nb::handle t) { return field_count(t); });
    m.def(
        "set_field", [](nb::handle r, Py_ssize_t i, nb::handle v) { set(r.ptr(), i, v); },
        nb::arg("r"), nb::arg("i"), nb::arg("v").none());
    // rec::make takes a fixed brace list, so only 0, 2 and 5 values are dispatched; 0 and 5 match
    // the field counts of Empty and of Probe or Frozen, and other counts raise invalid_argument.
    m.def("make", [](nb::handle t, nb::args a) {
        std::vector<nb::handle> v(a.begin(), a.end());
        switch (v.size()) {
        case 0:
            return make(t, {});
        case 2:
            return make(t, {v[0], v[1]});
        case 5:
            return make(t, {v[0], v[1], v[2], v[3], v[4]});
        }
        throw std::invalid_argument("make: 0, 2 or 5 values");
    });
    m.def("call", [](nb::handle t, nb::args a, nb::kwargs k) { return call(t, a, k); });
    m.def(
        "result_api",
        [](nb::handle v) {
            // Wraps the same v in both Ok and Err; the identity checks confirm each reader returns
            // v itself, and is_ok(v) tests the unwrapped value.
            nb::object o = kx::ok(v), r = kx::err(v);
            return nb::make_tuple(o, r, kx::is_ok(o), kx::is_err(o), kx::is_ok(r), kx::is_err(r),
                                  kx::is_ok(v), kx::ok_value(o).is(v), kx::err_error(r).is(v));
        },
        nb::arg("v").none());
    m.def("events_api", [] {
        using namespace kx::events;
        nb::str a("a"), b("b"), r("r");
        // One event of each kind, built from fixed strings and numbers so results can be compared
        // exactly.
        return nb::make_tuple(node_started(a, r), node_completed(a, r, 1.5),
                              conditional_route_selected(a, b, r), graph_completed(r, 3, 2.5),
                              checkpoint_save_failed_warning(a, b),
                              llm_fallback_event(a, b, nb::str("why"), r), pipeline_warning(a, b));
    });
}
