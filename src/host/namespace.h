// Module globals as the module's code sees them: looked up by name at each
// use, the builtins as fallback, NameError when neither has the name.
#pragma once

#include "host/constants.h"
#include "host/ref.h"

namespace host {

// The builtins every function falls back on, recorded by the load (the same
// object the load stores as the module's __builtins__).
void set_builtins(PyObject* builtins_module) noexcept;
void forget_builtins() noexcept;

// module_dict[name], else builtins[name], else NameError "name '%U' is not
// defined". Returns a new reference, or an empty Ref with the error set.
Ref global(PyObject* module_dict, const Constant& name) noexcept;

// What the name is bound to now (module_dict, else builtins), borrowed; nullptr
// when it is bound nowhere. Never sets an exception: for checks that decide
// how a call proceeds, before the call looks the name up itself.
PyObject* peek_global(PyObject* module_dict, const Constant& name) noexcept;

// global(module_dict, name).attribute: a module global's attribute, such as
// np.deg2rad, looked up at the moment of use.
Ref global_attr(PyObject* module_dict, const Constant& name, const Constant& attribute) noexcept;

// module_dict[name] = value. True, or false with an exception set.
bool set_global(PyObject* module_dict, const Constant& name, PyObject* value) noexcept;

}  // namespace host
