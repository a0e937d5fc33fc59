// Helpers of failure.hpp.
#include "runtime/failure.hpp"

#include "runtime/common.hpp"
#include "shared/result.hpp"

#include <new>
#include <stdexcept>

namespace kx {

namespace {

// Calls `cls` with one str argument and returns the instance without raising it.
nb::object error_of(PyObject* cls, const char* text) {
    return nb::borrow(cls)(nb::str(text));
}

/// The Python error nanobind raises for one of its own exception types.
PyObject* builtin_class(nb::exception_type t) {
    // Any exception type not listed here falls back to RuntimeError.
    switch (t) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
    }
}

} // namespace

// Must run inside a catch block: the bare `throw` rethrows the exception in flight so the catch
// clauses below can sort it. Each clause matches a distinct standard class, and std::exception
// comes after all of them.
nb::object caught() {
    try {
        throw;
    } catch (nb::python_error& e) {
        // A Python error outside Exception, such as KeyboardInterrupt or SystemExit, leaves here
        // unchanged instead of becoming a value.
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(e.value());
    } catch (const nb::builtin_exception& e) {
        return error_of(builtin_class(e.type()), e.what());
    } catch (const nb::cast_error&) {
        return error_of(PyExc_TypeError, "could not convert the value");
    } catch (const std::bad_alloc&) {
        // MemoryError is built with no arguments, so the C++ message is dropped.
        return nb::borrow(PyExc_MemoryError)();
    } catch (const std::domain_error& e) {
        return error_of(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        return error_of(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        return error_of(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        return error_of(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        return error_of(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        return error_of(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        return error_of(PyExc_RuntimeError, e.what());
    } catch (...) {
        return error_of(PyExc_RuntimeError, "unknown C++ exception");
    }
}

Task<Outcome> attempt(nb::object awaitable) {
    Outcome out;
    try {
        // Only ordinary errors are captured; anything caught() rethrows leaves the task as an
        // exception.
        out.value = co_await awaitable;
    } catch (...) {
        out.error = caught();
    }
    co_return out;
}

Task<Outcome> attempt(Task<nb::object> task) {
    Outcome out;
    try {
        out.value = co_await std::move(task);
    } catch (...) {
        out.error = caught();
    }
    co_return out;
}

void raise_caught(nb::handle error) {
    // PyErr_Restore steals all three references, so the type and value are borrowed before
    // release. `tb` is already owned and may be null.
    PyObject* tb = PyException_GetTraceback(error.ptr()); // new reference or null
    PyErr_Restore(nb::borrow(nb::handle((PyObject*)Py_TYPE(error.ptr()))).release().ptr(),
                  nb::borrow(error).release().ptr(), tb);
    // python_error's constructor takes over the error just restored.
    throw nb::python_error();
}

void raise_port_error(PyObject* cls, nb::handle cause) {
    nb::object exc = kx::make_error(cls, kx::to_text(cause));
    if (cause.is_valid()) {
        // Each setter steals one reference, so `cause` is borrowed once per call; it becomes both
        // __cause__ and __context__.
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    }
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Builds the Err value instead of raising; the message is str(failure).
nb::object port_err(PyObject* cls, nb::handle failure) {
    return kx::err(kx::make_error(cls, kx::to_text(failure)));
}

// Reads only `failed.error`, so it is meant for an Outcome whose bool is false.
nb::object port_err(PyObject* cls, const Outcome& failed) { return port_err(cls, failed.error); }

nb::object port_err(PyObject* cls, std::string_view text) {
    return kx::err(kx::make_error(cls, text));
}

} // namespace kx
