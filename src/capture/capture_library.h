// The module's side of the capture library: binding it, and calling its three
// operations through the module global `ry`, looked up at each call.
//
//     from sources import VarnoqShoot as ry      (at load)
//     ry.init_device()
//     ry.set_config()
//     file_path = ry.get_pcd_file(path)
//
// Whatever the library raises passes through unchanged; the results of
// init_device and set_config are not examined.
#pragma once

#include "host/ref.h"

namespace capture {

// The object `from sources import VarnoqShoot` gives: the package's attribute,
// or else its loaded submodule of that name; ImportError
// "cannot import name VarnoqShoot" when there is neither.
host::Ref import_library(PyObject* module_dict) noexcept;

host::Ref init_device(PyObject* module_dict) noexcept;
host::Ref set_config(PyObject* module_dict) noexcept;
// The name of the point-cloud file the capture was written to.
host::Ref get_pcd_file(PyObject* module_dict, PyObject* path) noexcept;

}  // namespace capture
