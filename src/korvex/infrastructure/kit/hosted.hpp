// The hosted-client kit: what an adapter of an outside service shares with every other one.
// - import_client(): the client library, imported on first use; a missing one raises
//   ImportError("Install '<package>' to use <Adapter>.").
// - ClientPool: one client per (library, endpoint, credentials), shared by every adapter that
//   names the same service. Its lock is waited for with the GIL released, and a client is built
//   outside it (two threads may both build one; the first stored wins), so building a client
//   that runs Python code never deadlocks.
// - Secrets and redact(): every key, token or password an adapter holds is a Secret; its repr
//   and str are "'***'", and redact() takes the adapter's secrets (and any credential-shaped
//   text: URL passwords, "Bearer ...", "api_key=...") out of an error text before it reaches an
//   Err, an exception or an event. Hosted::port_err() does this for every failure.
// GIL held throughout except while waiting for the pool's lock.
#pragma once

#include "infrastructure/kit/adapter.hpp"

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kx::kit {
namespace nb = nanobind;

/// `import <module>`; a missing library raises ImportError("Install '<package>' to use <user>.")
/// chained to the original error.
nb::module_ import_client(const char* module, const char* package, const char* user);

/// `from <module> import <name>` with the same install error when the module or the name is
/// missing.
nb::object import_entry(const char* module, const char* name, const char* package,
                        const char* user);

/// The process-wide pool of service clients.
struct ClientPool {
    /// The client stored under (kind, endpoint, credential), or the one `make()` builds and
    /// stores. `kind` names the library or adapter family ("openai", "qdrant"); `credential` may
    /// be empty. The key is kept only inside the pool.
    static auto get(std::string_view kind, std::string_view endpoint,
                    std::string_view credential, nb::handle make) -> nb::object;
    /// The same with a C++ callable returning the new client.
    template <class Make>
        requires std::is_invocable_v<Make&>
    static auto get(std::string_view kind, std::string_view endpoint,
                    std::string_view credential, Make&& make) -> nb::object {
        if (nb::object found = find(kind, endpoint, credential)) return found;
        return keep(kind, endpoint, credential, nb::object(make()));
    }
    /// The pooled client, or an invalid object.
    static auto find(std::string_view kind, std::string_view endpoint,
                     std::string_view credential) -> nb::object;
    /// Stores `built` unless a client is pooled under the key already; returns the pooled one.
    static auto keep(std::string_view kind, std::string_view endpoint,
                     std::string_view credential, nb::object built) -> nb::object;
    /// Number of pooled clients (for tests).
    static size_t size();
    /// Drops every pooled client (for tests).
    static void clear();
};

/// The text of a Python str/bytes/object credential ("" for None).
std::string secret_text(nb::handle value);

/// `text` with every occurrence of each secret (of 4 characters or more) replaced by "***",
/// and with credential-shaped parts masked: "scheme://user:***@host", "Bearer ***",
/// "api_key=***" (also key, token, password, secret, access_token, with '=' or ':').
std::string redact(std::string_view text, const std::vector<std::string>& secrets = {});

/// The secrets one adapter holds, for redact().
struct Secrets {
    std::vector<std::string> values; ///< fixed at construction

    Secrets() = default;
    Secrets(std::initializer_list<nb::handle> held) {
        for (nb::handle h : held) add(h);
    }
    void add(nb::handle value) {
        std::string s = secret_text(value);
        if (!s.empty()) values.push_back(std::move(s));
    }
    std::string redact(std::string_view text) const { return kit::redact(text, values); }
    /// str(failure) with the secrets taken out.
    std::string text_of(nb::handle failure) const;
};

/// "Name(field='value', api_key='***')": a repr whose credential fields are masked. `fields` are
/// (name, value, is_secret).
struct ReprField {
    const char* name;
    nb::handle value;
    bool secret = false;
};
std::string masked_repr(const char* cls, std::initializer_list<ReprField> fields);

/// Kit base of an adapter that talks to an outside service through a client library. `Base` is
/// the port's kit base (kx::kit::Store, kx::kit::LLM, ...).
template <class Base> struct Hosted : Base {
    /// The client, from the pool or built by the constructor; shared, read-only here.
    nb::object client_;
    /// Keys, tokens and passwords of this adapter; fixed at construction.
    Secrets secrets_;

    KX_PY_FIELDS(Base, client_)

    /// Err(<port's error>(text)) with the secrets taken out of the text.
    nb::object port_err(nb::handle failure) const {
        return kx::port_err(Base::error(), secrets_.text_of(failure));
    }
    nb::object port_err(const Outcome& failed) const { return port_err(failed.error); }
    nb::object port_err(std::string_view text) const {
        return kx::port_err(Base::error(), secrets_.redact(text));
    }
    /// Raises <port's error>(text) (secrets taken out) with `failure` as its cause, for
    /// operations that raise (a stream's step).
    [[noreturn]] void raise_port_error(nb::handle failure) const;
};

using HostedStore = Hosted<Store>;
using HostedLLM = Hosted<LLM>;
using HostedEmbedder = Hosted<Embedder>;
using HostedReranker = Hosted<Reranker>;
using HostedRetriever = Hosted<Retriever>;

namespace detail {
[[noreturn]] void raise_with_cause(PyObject* cls, const std::string& text, nb::handle cause);
}

template <class Base> void Hosted<Base>::raise_port_error(nb::handle failure) const {
    detail::raise_with_cause(Base::error(), secrets_.text_of(failure), failure);
}

} // namespace kx::kit
