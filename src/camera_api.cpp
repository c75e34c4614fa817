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
// It loads once per process: a second import, an import after removal from
// sys.modules and importlib.reload all give the same module object and run
// nothing again; a load that fails leaves nothing recorded, so the next
// import starts over.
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
#include "kernels/version.h"
#include "module_globals.h"

namespace {

using host::Constant;
using host::Ref;

// Process-wide records. The module refuses every interpreter but the first
// one that loads it, so these plain statics serve where per-module state would
// buy nothing. Only the create and exec steps below write them. The first
// interpreter is claimed atomically, since interpreters with GILs of their own
// may run create steps at the same time; everything else is touched only by
// the interpreter that claimed it, under its GIL. The claim stays for the life
// of the process, also when that interpreter's load fails.
std::atomic<std::int64_t> first_interpreter{-1};  // ID of the first interpreter to create the module
PyObject* loaded_module = nullptr;  // set once an exec step has begun; strong reference
bool loaded = false;                // that exec step got through

const Constant module_name("camera_api");
const Constant main_name("__main__");
const Constant dunder_name("__name__");
const Constant numpy_name("numpy");
const Constant open3d_name("open3d");
const Constant init_device_name("init_device");
const Constant set_config_name("set_config");
const Constant set_eye_hand_matrix_name("set_eye_hand_matrix");
const Constant get_pcd_file_name("get_pcd_file");
const Constant asarray("asarray");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant startup_path([] { return PyUnicode_FromString("c:\\aaa.pcd"); });
// Its own literal, with the same values as the class's default.
const Constant startup_hand_eye_rows([] {
    return Py_BuildValue("((dddd)(dddd)(dddd)(dddd))",
                         -0.54, 0.46, 0.7, -267.83,
                         0.56, 0.82, -0.11, -104.9,
                         -0.63, 0.34, -0.7, 220.57,
                         0.0, 0.0, 0.0, 1.0);
});

// ---------------------------------------------------------------------------
// Create step: the single-interpreter check, then the recorded module or a
// new one made from the spec.

// The constants are made by the exec step, after this one: names here are
// plain C strings.
int copy_spec_attr(PyObject* spec, const char* from, PyObject* module, const char* to,
                   bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyObject_SetAttrString(module, to, value.get());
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
    if (loaded) {
        // The import system drops the state pointer of a module a create step
        // gives back, and the exec step allocates a new one: free the old one
        // here, or each import after `del sys.modules[...]` loses it.
        PyMem_Free(PyModule_GetState(loaded_module));
        Py_INCREF(loaded_module);
        return loaded_module;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (copy_spec_attr(spec, "loader", module.get(), "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", module.get(), "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", module.get(), "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", module.get(), "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec step.

// The start-up run, when the module is the main program. Returns 0, or -1
// with the failing operation's exception set.
int run_startup(PyObject* g) noexcept {
    Ref camera_class = host::global(g, globals::camera);
    if (!camera_class) return -1;
    Ref camera = host::call(camera_class.get());
    if (!camera || host::set_global(g, globals::camera, camera.get()) < 0) return -1;
    if (!host::call_method(camera.get(), init_device_name)) return -1;
    if (!host::call_method(camera.get(), set_config_name)) return -1;

    Ref np = host::global(g, globals::np);
    Ref asarray_fn = np ? host::attr(np.get(), asarray) : Ref();
    Ref rows = asarray_fn ? host::nested_list(startup_hand_eye_rows.get()) : Ref();
    Ref matrix = rows ? host::call(asarray_fn.get(), rows.get()) : Ref();
    if (!matrix || !host::call_method(camera.get(), set_eye_hand_matrix_name, matrix.get())) {
        return -1;
    }

    Ref pose = host::list(zero.get(), zero.get(), zero.get(), zero.get(), zero.get(), zero.get());
    Ref points = pose ? host::call_method(camera.get(), get_pcd_file_name, startup_path.get(),
                                          pose.get(), zero.get())
                      : Ref();
    if (!points) return -1;
    return host::set_global(g, globals::points, points.get());
}

// The module-level steps, in order. Returns 0, or -1 with the failing step's
// exception set.
int run_module_steps(PyObject* g) noexcept {
    Ref numpy = Ref::steal(PyImport_ImportModuleLevelObject(numpy_name.get(), g, nullptr, nullptr, 0));
    if (!numpy || host::set_global(g, globals::np, numpy.get()) < 0) return -1;
    // The native paths run only while `np` is still this package.
    if (host::numpy::record(numpy.get()) < 0) return -1;
    Ref open3d = Ref::steal(PyImport_ImportModuleLevelObject(open3d_name.get(), g, nullptr, nullptr, 0));
    if (!open3d || host::set_global(g, globals::o3d, open3d.get()) < 0) return -1;
    Ref library = capture::import_library(g);
    if (!library || host::set_global(g, globals::ry, library.get()) < 0) return -1;

    Ref get_R_T = host::make_function(geometry::get_R_T, g);
    if (!get_R_T || host::set_global(g, globals::get_R_T, get_R_T.get()) < 0) return -1;
    Ref get_RGB = host::make_function(geometry::get_RGB, g);
    if (!get_RGB || host::set_global(g, globals::get_RGB, get_RGB.get()) < 0) return -1;
    Ref camera_class = camera::make_class(g, module_name.get());
    if (!camera_class || host::set_global(g, globals::camera, camera_class.get()) < 0) return -1;

    // Start-up guard.
    Ref name = host::global(g, dunder_name);
    if (!name) return -1;
    const int is_main = PyObject_RichCompareBool(name.get(), main_name.get(), Py_EQ);
    if (is_main < 0) return -1;
    return is_main ? run_startup(g) : 0;
}

// May throw std::bad_alloc, as may exec_steps (exec catches it).
int warn_on_version_mismatch() {
    std::string message;
    if (!kernels::version_mismatch(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION, "camera_api",
                                &message)) {
        return 0;
    }
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1);
}

int exec_steps(PyObject* module) {
    PyObject* g = PyModule_GetDict(module);
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (!g || !builtins) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;
    host::set_builtins(builtins);
    if (warn_on_version_mismatch() < 0) return -1;
    if (Constant::make_all() < 0 || host::make_function_metadata() < 0) return -1;
    return run_module_steps(g);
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
    int result = -1;
    try {
        result = exec_steps(module);
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    }
    if (result < 0) {
        // Forget the failed load so that the next import starts over.
        Py_CLEAR(loaded_module);
        return -1;
    }
    loaded = true;
    return 0;
}

PyModuleDef_Slot slots[] = {
    // create(spec) -> module: refuses any interpreter but the first; gives
    // back the loaded module to an import after the first.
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
