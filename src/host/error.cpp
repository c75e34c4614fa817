#include "host/error.h"

#include "host/ref.h"

namespace host {

void raise_from_current(PyObject* exc_type, PyObject* args) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref cause;
    if (type) {
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback && value) PyException_SetTraceback(value, traceback);
        cause = Ref::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
    }
    Ref error = args ? Ref::steal(PyObject_Call(exc_type, args, nullptr)) : Ref();
    if (!error) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return;
    }
    if (cause) {
        // SetCause steals a reference; SetContext as well.
        PyException_SetContext(error.get(), Ref::borrow(cause.get()).release());
        PyException_SetCause(error.get(), cause.release());
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

}  // namespace host
