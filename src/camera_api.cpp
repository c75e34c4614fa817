// camera_api: the module's entry point, the checks made while it loads, the
// module-level steps and the start-up run.
//
// In Python terms, loading the module does:
//
//     import numpy as np
//     import open3d as o3d
//     from sources import VarnoqShoot as ry
//     def get_R_T(x, y, z, A, B, C): ...
//     def get_RGB(integer): ...
//     class camera: ...          # __init__, init_device, get_pcd_file,
//                                # set_config, set_eye_hand_matrix, cvt_points
//     if __name__ == "__main__":
//         camera = camera()
//         camera.init_device()
//         camera.set_config()
//         camera.set_eye_hand_matrix(np.asarray(<start-up hand-eye matrix>))
//         points = camera.get_pcd_file("c:\\aaa.pcd", [0, 0, 0, 0, 0, 0], 0)
//
// It loads once for the life of the interpreter that first imports it: a
// second import, an import after removal from sys.modules and
// importlib.reload all give the same module object and run nothing again; a
// load that fails leaves nothing recorded, so the next import starts over.
// Other interpreters are refused while that one lives. When it ends, what the
// load recorded goes with it: an embedding host that finalizes Python and
// initializes it again gets a module loaded afresh.
#include <atomic>
#include <cstdint>
#include <string>

#include "camera/camera.h"
#include "capture/capture_library.h"
#include "geometry/geometry.h"
#include "host/call.h"
#include "host/constants.h"
#include "host/function.h"
#include "host/namespace.h"
#include "host/numpy.h"
#include "host/open3d.h"
#include "host/names.h"
#include "kernels/version.h"
#include "module/records.h"
#include "capture_file/backups.h"

namespace {

using host::Constant;
using host::Ref;

// Process-wide records. The module refuses every interpreter but the first
// one that loads it, so these plain statics serve where per-module state would
// buy nothing. Only the create and exec steps below write them, and
// drop_records when that interpreter ends. The first interpreter is claimed
// atomically, since interpreters with GILs of their own may run create steps
// at the same time; everything else is touched only by the interpreter that
// claimed it, under its GIL. The claim stays for the life of that
// interpreter, also when its load fails.
std::atomic<std::int64_t> first_interpreter{-1};  // ID of the interpreter that claimed the module
PyObject* loaded_module = nullptr;  // set once an exec step has begun; strong reference
bool loaded = false;                // that exec step got through

const Constant camera_api_name("camera_api");
const Constant dunder_main("__main__");
const Constant numpy_name("numpy");
const Constant open3d_name("open3d");
const Constant set_config_name("set_config");
const Constant set_eye_hand_matrix_name("set_eye_hand_matrix");
const Constant get_pcd_file_name("get_pcd_file");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant startup_path([] { return PyUnicode_FromString("c:\\aaa.pcd"); });
// Its own literal, with the same values as the class's default.
const Constant startup_hand_eye_rows([] {
    // clang-format off
    return Py_BuildValue("((dddd)(dddd)(dddd)(dddd))",
                         -0.54, 0.46, 0.7, -267.83,
                         0.56, 0.82, -0.11, -104.9,
                         -0.63, 0.34, -0.7, 220.57,
                         0.0, 0.0, 0.0, 1.0);
    // clang-format on
});

// ---------------------------------------------------------------------------
// The records' end.
//
// The records (the ones above; the constants; the function type and the
// functions' metadata; the builtins; numpy's pieces) belong to the claiming
// interpreter: dropped when it ends. The module's m_free would not serve: the
// record of the loaded module keeps the module alive, and a failed load
// leaves records too. The interpreter's own state dict holds a capsule whose
// destructor drops them; CPython clears that dict at the end of the
// interpreter's finalization, after its modules have been cleared and while
// objects can still be freed.

const char* const records_key = "camera_api.records";

void drop_records(PyObject*) noexcept {
    Py_CLEAR(loaded_module);
    loaded = false;
    host::forget_function_metadata();
    host::numpy::forget();
    host::open3d::forget();
    host::forget_builtins();
    Constant::forget_all();
    // Last: from here on another interpreter may claim the module.
    first_interpreter.store(-1);
}

// Puts the capsule in the current interpreter's state dict, unless it is
// there. True, or false with an exception set.
bool tie_records_to_interpreter() noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) {
        PyErr_SetString(PyExc_ImportError, "camera_api: the interpreter keeps no state dict");
        return false;
    }
    TRY(key, Ref::steal(PyUnicode_FromString(records_key)));
    if (PyDict_GetItemWithError(dict, key.get())) return true;
    TRY_OK(!PyErr_Occurred());
    // PyCapsule_New wants a pointer; the destructor reads none.
    TRY(capsule, Ref::steal(PyCapsule_New(&first_interpreter, records_key, drop_records)));
    return host::set_item(dict, key.get(), capsule.get());
}

// ---------------------------------------------------------------------------
// Create step: the single-interpreter check, then the recorded module or a
// new one made from the spec.

// The constants are made by the exec step, after this one: names here are
// plain C strings.
bool copy_spec_attr(PyObject* spec, const char* from, PyObject* module, const char* to,
                    bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        TRY_OK(PyErr_ExceptionMatches(PyExc_AttributeError));
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) return true;
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    std::int64_t first = -1;
    if (!first_interpreter.compare_exchange_strong(first, id) && first != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    TRY_OK(tie_records_to_interpreter());
    if (loaded) {
        // The import system drops the state pointer of a module a create step
        // gives back, and the exec step allocates a new one: free the old one
        // here, or each import after `del sys.modules[...]` loses it.
        PyMem_Free(PyModule_GetState(loaded_module));
        Py_INCREF(loaded_module);
        return loaded_module;
    }
    TRY(name, Ref::steal(PyObject_GetAttrString(spec, "name")));
    TRY(module, Ref::steal(PyModule_NewObject(name.get())));
    TRY_OK(copy_spec_attr(spec, "loader", module.get(), "__loader__", false));
    TRY_OK(copy_spec_attr(spec, "origin", module.get(), "__file__", false));
    TRY_OK(copy_spec_attr(spec, "parent", module.get(), "__package__", false));
    TRY_OK(copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true));
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec step.

// The start-up run, when the module is the main program. True, or false
// with the failing operation's exception set.
bool run_startup(PyObject* module_dict) noexcept {
    TRY(camera_class, host::global(module_dict, global_names::camera));
    TRY(camera, host::call(camera_class.get()));
    TRY_OK(host::set_global(module_dict, global_names::camera, camera.get()));
    TRY_DROP(host::call_method(camera.get(), camera::init_device_name));
    TRY_DROP(host::call_method(camera.get(), set_config_name));

    TRY(asarray_fn, host::global_attr(module_dict, global_names::np, host::asarray_name));
    TRY(rows, host::nested_list(startup_hand_eye_rows.get()));
    TRY(matrix, host::call(asarray_fn.get(), rows.get()));
    TRY_DROP(host::call_method(camera.get(), set_eye_hand_matrix_name, matrix.get()));

    TRY(pose, host::list(zero.get(), zero.get(), zero.get(), zero.get(), zero.get(), zero.get()));
    TRY(points, host::call_method(camera.get(), get_pcd_file_name, startup_path.get(), pose.get(),
                                  zero.get()));
    return host::set_global(module_dict, global_names::points, points.get());
}

// The package `import name` gives at module level.
Ref import_module(PyObject* module_dict, const Constant& name) noexcept {
    return Ref::steal(
        PyImport_ImportModuleLevelObject(name.get(), module_dict, nullptr, nullptr, 0));
}

// The module-level steps, in order. True, or false with the failing step's
// exception set.
bool run_module_steps(PyObject* module_dict) noexcept {
    TRY(numpy, import_module(module_dict, numpy_name));
    TRY_OK(host::set_global(module_dict, global_names::np, numpy.get()));
    // The native paths run only while `np` is still this package.
    TRY_OK(host::numpy::record(numpy.get()));
    TRY(open3d, import_module(module_dict, open3d_name));
    TRY_OK(host::set_global(module_dict, global_names::o3d, open3d.get()));
    // The native PCD route runs only while `o3d` is still this package.
    host::open3d::record(open3d.get());
    TRY(library, capture::import_library(module_dict));
    TRY_OK(host::set_global(module_dict, global_names::ry, library.get()));

    TRY(get_R_T, host::make_function(geometry::get_R_T, module_dict));
    TRY_OK(host::set_global(module_dict, global_names::get_R_T, get_R_T.get()));
    TRY(get_RGB, host::make_function(geometry::get_RGB, module_dict));
    TRY_OK(host::set_global(module_dict, global_names::get_RGB, get_RGB.get()));
    TRY(camera_class, camera::make_class(module_dict, camera_api_name.get()));
    TRY_OK(host::set_global(module_dict, global_names::camera, camera_class.get()));

    // Start-up guard.
    TRY(name, host::global(module_dict, host::dunder_name));
    const int is_main = PyObject_RichCompareBool(name.get(), dunder_main.get(), Py_EQ);
    if (is_main < 0) return false;
    return is_main ? run_startup(module_dict) : true;
}

// May throw std::bad_alloc, as may exec_steps (exec catches it).
int warn_on_version_mismatch() {
    std::string message;
    if (!kernels::version_mismatch(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION,
                                   "camera_api", &message)) {
        return 0;
    }
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1);
}

bool exec_steps(PyObject* module) {
    PyObject* module_dict = PyModule_GetDict(module);     // borrowed
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    TRY_OK(module_dict && builtins);
    TRY_OK(PyObject_SetAttrString(module, "__builtins__", builtins) == 0);
    host::set_builtins(builtins);
    TRY_OK(warn_on_version_mismatch() == 0);
    TRY_OK(Constant::make_all() && host::make_function_metadata());
    {
        // A process stopped during a capture's in-place copy may have left
        // the capture's bytes aside: said at once, before any capture.
        capture_file::Modules modules;
        TRY_OK(modules.import() && capture_file::warn_of_kept_backups(modules, nullptr));
    }
    return run_module_steps(module_dict);
}

int exec(PyObject* module) noexcept {
    if (loaded_module) {
        if (loaded_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'camera_api' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    loaded_module = module;
    bool done = false;
    try {
        done = exec_steps(module);
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    }
    if (!done) {
        // Forget the failed load so that the next import starts over.
        Py_CLEAR(loaded_module);
        return -1;
    }
    loaded = true;
    return 0;
}

PyModuleDef_Slot slots[] = {
    // create(spec) -> module: refuses any interpreter but the first (while
    // it lives); gives back the loaded module to an import after the first.
    {Py_mod_create, reinterpret_cast<void*>(create)},
    // exec(module) -> 0 / -1: returns at once for the loaded module; runs the
    // module-level steps otherwise.
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The create step itself refuses every interpreter but the first, so it
    // is the check that speaks; the import system's own check would refuse
    // with another text.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "camera_api",
    /* m_doc */ nullptr,
    /* m_size */ 0,  // no per-module state: see the process-wide records above
    /* m_methods */ nullptr,
    /* m_slots */ slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_camera_api(void) { return PyModuleDef_Init(&module_def); }
