// Helpers of hosted.hpp.
#include "infrastructure/hosted.hpp"

#include "runtime/common.hpp"

namespace kx::infrastructure {

bool given(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return false;
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object key_or_none(nb::handle key) { return given(key) ? nb::borrow(key) : nb::none(); }

nb::object model_or_default(nb::handle self, nb::handle model) {
    if (given(model)) return nb::borrow(model);
    return nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("DEFAULT_MODEL");
}

nb::object cohere_client(nb::handle api_key, const char* user) {
    nb::object cls = kx::infrastructure::import_entry("cohere", "AsyncClientV2", "cohere", user);
    return cls(nb::arg("api_key") = key_or_none(api_key));
}

nb::object err_from(PyObject* cls, nb::handle error, std::string_view prefix) {
    std::string text(prefix);
    text += kx::to_text(error);
    return kx::err(kx::make_error(cls, text));
}

Task<Outcome> attempt(nb::object awaitable) {
    Outcome out;
    try {
        out.value = co_await std::move(awaitable);
    } catch (nb::python_error& e) {
        if (!kx::infrastructure::is_ordinary(e)) throw;
        out.error = nb::borrow(e.value());
    }
    co_return out;
}

} // namespace kx::infrastructure
