// Helpers of hosted.hpp.
#include "infrastructure/hosted.hpp"

#include "infrastructure/kit/hosted.hpp"
#include "runtime/call.hpp"

namespace kx::infrastructure {

// An invalid handle, None and any falsy value (an empty text, 0) all count as not given.
bool given(nb::handle value) {
    return value.is_valid() && !value.is_none() && kx::truthy(value);
}

nb::object key_or_none(nb::handle key) { return given(key) ? nb::borrow(key) : nb::none(); }

nb::object model_or_default(nb::handle self, nb::handle model) {
    if (given(model)) return nb::borrow(model);
    // Looked up on the instance's own type, so a Python subclass's DEFAULT_MODEL overrides the
    // bound class's.
    return kx::attr(nb::handle((PyObject*)Py_TYPE(self.ptr())), KX_ID(DEFAULT_MODEL));
}

nb::object cohere_client(nb::handle api_key, const char* user) {
    nb::object cls = kx::kit::import_entry("cohere", "AsyncClientV2", "cohere", user);
    return kx::call(cls, kx::kw(KX_ID(api_key), key_or_none(api_key)));
}

} // namespace kx::infrastructure
