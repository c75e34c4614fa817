// Exceptions as the module's code handles them: set aside while cleanup
// runs, and chained as the cause of the module's own errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace host {

// Sets the current exception (if any) aside for the scope's life and puts it
// back at its end, dropping whatever the code in between raised: cleanup
// that must run on an error path cannot replace the error.
//
//     { ErrorScope keep; remove_file(...); }   // the original error stands
//
// A KeyboardInterrupt or SystemExit is never lost that way: one dropped in
// the scope (at its end, or by drop()) is raised again at the interpreter's
// next check, as a Ctrl-C arriving then would be (the first SystemExit
// itself, as a pending call), unless the error set aside is one as well.
class ErrorScope {
public:
    ErrorScope() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorScope() {
        drop();
        PyErr_Restore(type_, value_, traceback_);
        if (interrupted_ && !holds(PyExc_KeyboardInterrupt)) PyErr_SetInterrupt();
        if (exit_ && !holds(PyExc_SystemExit)) raise_later(exit_);
        Py_XDECREF(exit_);
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

    // Drops what the code in the scope raised, for best-effort steps.
    void drop() noexcept {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            interrupted_ = true;
        } else if (!exit_ && PyErr_ExceptionMatches(PyExc_SystemExit)) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            if (value && traceback) PyException_SetTraceback(value, traceback);
            exit_ = value;
            Py_XDECREF(type);
            Py_XDECREF(traceback);
        }
        PyErr_Clear();
    }

    // Whether an exception was set aside.
    bool held() const noexcept { return type_ != nullptr; }
    // Whether it is (a subclass of) exc.
    bool holds(PyObject* exc) const noexcept {
        return type_ && PyErr_GivenExceptionMatches(type_, exc);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool interrupted_ = false;
    PyObject* exit_ = nullptr;  // the first SystemExit dropped

    // Raises exception at the interpreter's next check, in the main thread.
    static void raise_later(PyObject* exception) noexcept;
};

// Raises exc_type(*args) (args a tuple), with the current exception, if
// any, as its __cause__. Always leaves an exception set.
void raise_from_current(PyObject* exc_type, PyObject* args) noexcept;

// Raises exc_type(error_number, message, filename), an OSError or a
// subclass, with the current exception, if any, as its __cause__; but leaves
// an exception that is not an error (KeyboardInterrupt, SystemExit) as it
// is. Returns false, for `return raise_os_error(...)` in a check.
bool raise_os_error(PyObject* exc_type, int error_number, PyObject* message,
                    PyObject* filename) noexcept;
bool raise_os_error(PyObject* exc_type, int error_number, const char* message,
                    PyObject* filename) noexcept;

// Where the exception set is an OSError that names no file (a read of a
// special file, a device's error), raises in its place one of its type with
// its errno and text, naming filename, the first as its __cause__. Any
// other exception stands. Returns false, for `return name_os_error(...)`.
bool name_os_error(PyObject* filename) noexcept;

}  // namespace host
