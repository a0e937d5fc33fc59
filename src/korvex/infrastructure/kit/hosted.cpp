// Helpers of hosted.hpp. The pool's map holds strong references until clear(), which also runs
// when the interpreter finalises; it is touched only with the GIL held and its mutex taken.
#include "infrastructure/kit/hosted.hpp"

#include "infrastructure/model_support.hpp"
#include "runtime/common.hpp"

#include <cctype>
#include <map>
#include <mutex>

namespace kx::kit {

nb::module_ import_client(const char* module, const char* package, const char* user) {
    return kx::require_module(module, package, user);
}

nb::object import_entry(const char* module, const char* name, const char* package,
                        const char* user) {
    return kx::infrastructure::import_entry(module, name, package, user);
}

namespace {

struct Pool {
    std::mutex mutex;
    std::map<std::string, PyObject*> clients; ///< strong references
};

Pool& pool() {
    static Pool* p = [] {
        kx::on_release(&ClientPool::clear);
        return new Pool(); // never destroyed: clients may outlive static destructors
    }();
    return *p;
}

/// Takes the pool's lock, waiting for it with the GIL released.
std::unique_lock<std::mutex> lock_pool() {
    std::unique_lock<std::mutex> lock(pool().mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        nb::gil_scoped_release unlocked;
        lock.lock();
    }
    return lock;
}

std::string pool_key(std::string_view kind, std::string_view endpoint,
                     std::string_view credential) {
    std::string key;
    key.reserve(kind.size() + endpoint.size() + credential.size() + 2);
    key.append(kind).push_back('\0');
    key.append(endpoint).push_back('\0');
    key.append(credential);
    return key;
}

} // namespace

nb::object ClientPool::find(std::string_view kind, std::string_view endpoint,
                            std::string_view credential) {
    std::string key = pool_key(kind, endpoint, credential);
    auto lock = lock_pool();
    auto it = pool().clients.find(key);
    if (it == pool().clients.end()) return nb::object();
    return nb::borrow(it->second);
}

nb::object ClientPool::keep(std::string_view kind, std::string_view endpoint,
                            std::string_view credential, nb::object built) {
    std::string key = pool_key(kind, endpoint, credential);
    auto lock = lock_pool();
    auto [it, inserted] = pool().clients.emplace(key, built.ptr());
    if (inserted) built.inc_ref();
    return nb::borrow(it->second);
}

nb::object ClientPool::get(std::string_view kind, std::string_view endpoint,
                           std::string_view credential, nb::handle make) {
    if (nb::object found = find(kind, endpoint, credential)) return found;
    return keep(kind, endpoint, credential, make()); // make() runs outside the lock
}

size_t ClientPool::size() {
    auto lock = lock_pool();
    return pool().clients.size();
}

void ClientPool::clear() {
    std::map<std::string, PyObject*> old;
    {
        auto lock = lock_pool();
        old.swap(pool().clients);
    }
    for (auto& [key, client] : old) Py_DECREF(client); // outside the lock: may run __del__
}

std::string secret_text(nb::handle value) {
    if (!value.is_valid() || value.is_none()) return {};
    if (PyBytes_Check(value.ptr()))
        return std::string(PyBytes_AS_STRING(value.ptr()), size_t(PyBytes_GET_SIZE(value.ptr())));
    return kx::to_text(value);
}

namespace {

bool is_word(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '-'; }

/// Replaces every occurrence of `what` in `text`.
void mask_all(std::string& text, const std::string& what) {
    if (what.size() < 4) return;
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), "***");
        at += 3;
    }
}

/// Masks the value after "<name>=" or "<name>:" for credential-like names, and URL passwords.
std::string mask_shapes(const std::string& in) {
    static const char* const names[] = {"api_key", "apikey", "api-key", "access_token", "token",
                                        "password", "passwd", "secret"};
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        // scheme://user:password@host
        if (in.compare(i, 3, "://") == 0) {
            size_t at = in.find('@', i + 3);
            size_t end = in.find_first_of(" \t\n'\"/", i + 3);
            if (at != std::string::npos && (end == std::string::npos || at < end)) {
                size_t colon = in.find(':', i + 3);
                if (colon != std::string::npos && colon < at) {
                    out.append(in, i, colon + 1 - i).append("***");
                    i = at;
                    continue;
                }
            }
        }
        // Bearer <token>
        if ((i == 0 || !is_word(in[i - 1])) &&
            (in.compare(i, 7, "Bearer ") == 0 || in.compare(i, 7, "bearer ") == 0)) {
            size_t j = i + 7;
            size_t end = j;
            while (end < in.size() && !std::isspace((unsigned char)in[end]) && in[end] != '\'' &&
                   in[end] != '"' && in[end] != ',')
                ++end;
            if (end > j) {
                out.append(in, i, 7).append("***");
                i = end;
                continue;
            }
        }
        // name=value / name: value / 'name': 'value'
        if (i == 0 || !is_word(in[i - 1])) {
            bool matched = false;
            for (const char* name : names) {
                size_t n = std::char_traits<char>::length(name);
                if (in.size() - i < n) continue;
                bool same = true;
                for (size_t k = 0; k < n && same; ++k)
                    same = std::tolower((unsigned char)in[i + k]) == name[k];
                if (!same || (i + n < in.size() && is_word(in[i + n]))) continue;
                size_t j = i + n;
                if (j < in.size() && (in[j] == '\'' || in[j] == '"')) ++j;
                if (j >= in.size() || (in[j] != '=' && in[j] != ':')) continue;
                ++j;
                while (j < in.size() && in[j] == ' ') ++j;
                char quote = 0;
                if (j < in.size() && (in[j] == '\'' || in[j] == '"')) quote = in[j++];
                size_t end = j;
                while (end < in.size() &&
                       (quote ? in[end] != quote
                              : !std::isspace((unsigned char)in[end]) && in[end] != ',' &&
                                    in[end] != '&' && in[end] != ')' && in[end] != '}'))
                    ++end;
                if (end == j) continue;
                out.append(in, i, j - i).append("***");
                i = end;
                matched = true;
                break;
            }
            if (matched) continue;
        }
        out.push_back(in[i++]);
    }
    return out;
}

} // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const std::string& s : secrets) mask_all(out, s);
    return mask_shapes(out);
}

std::string Secrets::text_of(nb::handle failure) const { return redact(kx::to_text(failure)); }

std::string masked_repr(const char* cls, std::initializer_list<ReprField> fields) {
    std::string out = std::string(cls) + "(";
    bool first = true;
    for (const ReprField& f : fields) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += "=";
        if (f.secret && f.value.is_valid() && !f.value.is_none() && kx::truthy(f.value))
            out += "'***'";
        else
            out += kx::to_text(nb::repr(f.value));
    }
    return out + ")";
}

namespace detail {
void raise_with_cause(PyObject* cls, const std::string& text, nb::handle cause) {
    nb::object exc = kx::make_error(cls, text);
    if (cause.is_valid()) {
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}
} // namespace detail

} // namespace kx::kit
