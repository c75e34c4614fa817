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

namespace {

// module_dict[name], else builtins[name]: borrowed, or nullptr, with an
// exception set only when a lookup failed.
PyObject* lookup(PyObject* module_dict, const Constant& name) noexcept {
    PyObject* value = PyDict_GetItemWithError(module_dict, name.get());
    if (!value && !PyErr_Occurred() && builtins_dict) {
        value = PyDict_GetItemWithError(builtins_dict, name.get());
    }
    return value;
}

}  // namespace

Ref global(PyObject* module_dict, const Constant& name) noexcept {
    PyObject* value = lookup(module_dict, name);
    if (!value) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        }
        return Ref();
    }
    return Ref::borrow(value);
}

PyObject* peek_global(PyObject* module_dict, const Constant& name) noexcept {
    PyObject* value = lookup(module_dict, name);
    if (!value) PyErr_Clear();
    return value;
}

Ref global_attr(PyObject* module_dict, const Constant& name, const Constant& attribute) noexcept {
    Ref value = global(module_dict, name);
    if (!value) return value;
    return Ref::steal(PyObject_GetAttr(value.get(), attribute.get()));
}

bool set_global(PyObject* module_dict, const Constant& name, PyObject* value) noexcept {
    return PyDict_SetItem(module_dict, name.get(), value) == 0;
}

}  // namespace host
