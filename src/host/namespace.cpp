#include "host/namespace.h"

namespace host {
namespace {

// Process-wide record, written only by the load and when the interpreter
// that loaded the module ends (see camera_api.cpp on why plain statics serve:
// the module refuses every interpreter but the first). Borrowed from the
// builtins module, which outlives every load.
PyObject* builtins_dict = nullptr;

}  // namespace

void set_builtins(PyObject* builtins_module) noexcept {
    builtins_dict = PyModule_GetDict(builtins_module);
}

void forget_builtins() noexcept { builtins_dict = nullptr; }

PyObject* builtins() noexcept { return builtins_dict; }

Ref global(PyObject* globals, const Constant& name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name.get());
    if (!value && !PyErr_Occurred() && builtins_dict) {
        value = PyDict_GetItemWithError(builtins_dict, name.get());
    }
    if (!value) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        }
        return Ref();
    }
    return Ref::borrow(value);
}

PyObject* peek_global(PyObject* globals, const Constant& name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name.get());
    if (!value && !PyErr_Occurred() && builtins_dict) {
        value = PyDict_GetItemWithError(builtins_dict, name.get());
    }
    if (!value) PyErr_Clear();
    return value;
}

Ref global_attr(PyObject* globals, const Constant& name, const Constant& attribute) noexcept {
    Ref value = global(globals, name);
    if (!value) return value;
    return Ref::steal(PyObject_GetAttr(value.get(), attribute.get()));
}

int set_global(PyObject* globals, const Constant& name, PyObject* value) noexcept {
    return PyDict_SetItem(globals, name.get(), value);
}

}  // namespace host
