// What the adapters of hosted embedding, rerank and web-search services read the same way: an
// empty `model` selects the class's DEFAULT_MODEL, an empty key gives the client none (it then
// looks up its own default credentials), and the Cohere client that the embedder and the
// reranker both build. GIL held throughout.
#pragma once

#include <nanobind/nanobind.h>

namespace kx::infrastructure {
namespace nb = nanobind;

/// True for a value that counts as given: not None and true as Python sees it (a non-empty text).
bool given(nb::handle value);

/// `key` when given, else None.
nb::object key_or_none(nb::handle key);

/// `model` when given, else DEFAULT_MODEL as the instance's own class defines it.
nb::object model_or_default(nb::handle self, nb::handle model);

/// A new `cohere.AsyncClientV2(api_key=key or None)`; ImportError "Install 'cohere' to use
/// <user>." when the library is missing. Errors of the client's constructor pass unchanged.
nb::object cohere_client(nb::handle api_key, const char* user);

} // namespace kx::infrastructure
