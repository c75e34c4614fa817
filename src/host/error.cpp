#include "host/error.h"

#include "host/ref.h"

namespace host {

namespace {

int raise_pending(void* exception) {
    PyObject* e = static_cast<PyObject*>(exception);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
    Py_DECREF(e);
    return -1;
}

}  // namespace

void ErrorScope::raise_later(PyObject* exception) noexcept {
    Py_INCREF(exception);
    if (Py_AddPendingCall(raise_pending, exception) != 0) Py_DECREF(exception);
}

void raise_from_current(PyObject* exc_type, PyObject* args) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref cause;
    if (type) {
        // The fetched value may be null or a bare argument; a cause must be an exception instance.
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback && value) PyException_SetTraceback(value, traceback);
        cause = Ref::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    Ref error = args ? Ref::steal(PyObject_Call(exc_type, args, nullptr)) : Ref();
    // A failed constructor call keeps its own exception. With null args, any error was already
    // fetched above, so MemoryError is raised.
    if (!error) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return;
    }
    if (cause) {
        // SetCause steals a reference; SetContext as well.
        PyException_SetContext(error.get(), Ref::borrow(cause.get()).release());
        // Last, because release() empties cause.
        PyException_SetCause(error.get(), cause.release());
    }
    // The instance's own type is used: OSError called with errno 2 yields a FileNotFoundError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

bool raise_os_error(PyObject* exc_type, int error_number, PyObject* message,
                    PyObject* filename) noexcept {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    if (!message) return false;  // making it failed: that error stands
    Ref args = Ref::steal(Py_BuildValue("(iOO)", error_number, message, filename));
    raise_from_current(exc_type, args.get());
    return false;
}

bool raise_os_error(PyObject* exc_type, int error_number, const char* message,
                    PyObject* filename) noexcept {
    // Checked before the string is made, whose failure could replace a pending KeyboardInterrupt.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    Ref text = Ref::steal(PyUnicode_FromString(message));
    return raise_os_error(exc_type, error_number, text.get(), filename);
}

bool name_os_error(PyObject* filename) noexcept {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    if (v && tb) PyException_SetTraceback(v.get(), tb.get());
    Ref named = v ? Ref::steal(PyObject_GetAttrString(v.get(), "filename")) : Ref();
    Ref number = named ? Ref::steal(PyObject_GetAttrString(v.get(), "errno")) : Ref();
    Ref text = number ? Ref::steal(PyObject_GetAttrString(v.get(), "strerror")) : Ref();
    Ref error;
    if (text && named.get() == Py_None && number.get() != Py_None) {
        Ref args = Ref::steal(PyTuple_Pack(3, number.get(), text.get(), filename));
        if (args) error = Ref::steal(PyObject_Call(t.get(), args.get(), nullptr));
    }
    if (!error || !PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(t.get()))) {
        // Named already, or no OSError of its kind can be made: it stands.
        PyErr_Clear();
        PyErr_Restore(t.release(), v.release(), tb.release());
        return false;
    }
    PyException_SetContext(error.get(), Ref::borrow(v.get()).release());
    PyException_SetCause(error.get(), v.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return false;
}

}  // namespace host
