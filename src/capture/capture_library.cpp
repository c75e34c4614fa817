/*
 * Fetches the capture library while the module loads and forwards later operations to whatever the
 * global `ry` then names. import_library only returns the object: the load step has to store it as
 * `ry` before the three forwarding calls can find it. An empty Ref means failure with a Python
 * exception set, except from loaded_submodule, where it can also mean a plain miss.
 */
#include "capture/capture_library.h"

#include "host/call.h"
#include "host/namespace.h"
#include "host/names.h"
#include "module/records.h"

namespace capture {
namespace {

using host::Constant;
using host::Ref;

const Constant sources_name("sources");
const Constant VarnoqShoot_name("VarnoqShoot");
// A non-empty from list makes the import system load the submodule when the package lacks that
// attribute.
const Constant from_list([] { return Py_BuildValue("(s)", "VarnoqShoot"); });
const Constant init_device_name("init_device");
const Constant set_config_name("set_config");
const Constant get_pcd_file_name("get_pcd_file");

// The package's loaded submodule `library`, as a from-import falls back on
// when the package has no attribute of that name; empty without an error
// when there is none.
Ref loaded_submodule(PyObject* module) noexcept {
    Ref package_name = host::attr(module, host::dunder_name);
    if (!package_name) {
        // KeyboardInterrupt is not an Exception subclass, so it stays set and import_library
        // returns it instead of raising ImportError.
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();  // an interrupt goes on
        return Ref();
    }
    // A package named "sources" gives the sys.modules key "sources.VarnoqShoot".
    Ref full_name =
        Ref::steal(PyUnicode_FromFormat("%S.%S", package_name.get(), VarnoqShoot_name.get()));
    if (!full_name) return Ref();
    PyObject* modules = PyImport_GetModuleDict();
    return Ref::borrow(PyDict_GetItemWithError(modules, full_name.get()));
}

}  // namespace

Ref import_library(PyObject* module_dict) noexcept {
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(sources_name.get(), module_dict,
                                                             nullptr, from_list.get(), 0));
    if (!module) return module;
    Ref value = host::attr(module.get(), VarnoqShoot_name);
    if (value) return value;
    // Only a missing attribute leads to the fallback; other errors go to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    value = loaded_submodule(module.get());
    // An error set during the fallback is kept, not replaced.
    if (!value && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", VarnoqShoot_name.get());
    }
    return value;
}

Ref init_device(PyObject* module_dict) noexcept {
    Ref ry = host::global(module_dict, global_names::ry);
    if (!ry) return ry;
    return host::call_method(ry.get(), init_device_name);
}

Ref set_config(PyObject* module_dict) noexcept {
    Ref ry = host::global(module_dict, global_names::ry);
    if (!ry) return ry;
    return host::call_method(ry.get(), set_config_name);
}

Ref get_pcd_file(PyObject* module_dict, PyObject* path) noexcept {
    Ref ry = host::global(module_dict, global_names::ry);
    if (!ry) return ry;
    return host::call_method(ry.get(), get_pcd_file_name, path);
}

}  // namespace capture
