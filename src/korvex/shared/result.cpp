// korvex.shared.result: Ok, Err and the Result alias. Ok and Err are frozen native records of one
// field; Result is the typing alias Union[Ok[T], Err[E]], generic in T then E.
#include "shared/result.hpp"
#include "runtime/module.hpp"
#include "runtime/record.hpp"

namespace kx {

namespace result {
ClassRef Ok{"korvex.shared.result"};
ClassRef Err{"korvex.shared.result"};

void load() {
    if (!Ok.loaded()) kx::import("korvex.shared.result");
}
} // namespace result

nb::object ok(nb::handle value) { return rec::make(result::Ok.get(), {value}); }

nb::object err(nb::handle error) { return rec::make(result::Err.get(), {error}); }

nb::handle ok_value(nb::handle r) { return rec::get(r.ptr(), 0); }

nb::handle err_error(nb::handle r) { return rec::get(r.ptr(), 0); }

} // namespace kx

KX_MODULE(korvex_shared_result) {
    using namespace kx;
    const char* mod = "korvex.shared.result";
    nb::module_ typing = nb::module_::import_("typing");
    nb::object T = typing.attr("TypeVar")("T");
    nb::object E = typing.attr("TypeVar")("E");
    T.attr("__module__") = mod;
    E.attr("__module__") = mod;

    nb::object ok_t = rec::make_type({mod, "Ok", {rec::required("value", "T")}, true});
    nb::object err_t = rec::make_type({mod, "Err", {rec::required("error", "E")}, true});
    rec::recycle(ok_t); // every successful port call and graph run makes one
    ok_t.attr("__parameters__") = nb::make_tuple(T); // generic over T alone, Err over E
    err_t.attr("__parameters__") = nb::make_tuple(E);
    nb::object alias = typing.attr("Union")[nb::make_tuple(ok_t[T], err_t[E])];

    m.attr("T") = T;
    m.attr("E") = E;
    m.attr("Ok") = ok_t;
    m.attr("Err") = err_t;
    m.attr("Result") = alias;
    result::Ok.set(ok_t.ptr());
    result::Err.set(err_t.ptr());
    kx::set_all(m, {"T", "E", "Ok", "Err", "Result"});
}
