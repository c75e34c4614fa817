// Construction and settings:
//
//     class camera:
//         def __init__(self):
//             self.api = ry
//             self.eye_hand_matrix = np.asarray(<default hand-eye matrix>)
//             self.init_device()
//         def init_device(self): ry.init_device()
//         def set_config(self): ry.set_config()
//         def set_eye_hand_matrix(self, matrix): self.eye_hand_matrix = matrix
//
// Globals are looked up at each call and methods on the object, so a rebound
// `ry` or a subclass's override takes effect at once.
#include "camera/camera.h"

#include "capture/capture_library.h"
#include "host/call.h"
#include "host/namespace.h"
#include "host/names.h"
#include "module/records.h"

namespace camera {

const host::Constant eye_hand_matrix_name("eye_hand_matrix");
const host::Constant init_device_name("init_device");

namespace {

using host::Constant;
using host::Ref;

const Constant api_name("api");
const Constant camera_name("camera");
const Constant dunder_module("__module__");
const Constant dunder_qualname("__qualname__");
const Constant no_bases([] { return PyTuple_New(0); });

// Camera to tool, in the points' length unit. The rotation part is used as
// given (its rows are close to, but not exactly, unit length).
const Constant default_hand_eye_rows([] {
    // clang-format off
    return Py_BuildValue("((dddd)(dddd)(dddd)(dddd))",
                         -0.54, 0.46, 0.7, -267.83,
                         0.56, 0.82, -0.11, -104.9,
                         -0.63, 0.34, -0.7, 220.57,
                         0.0, 0.0, 0.0, 1.0);
    // clang-format on
});

PyObject* init_body(PyObject* module_dict, PyObject* const* args) {
    PyObject* self = args[0];
    TRY(ry, host::global(module_dict, global_names::ry));
    TRY_OK(host::set_attr(self, api_name, ry.get()));
    TRY(asarray_fn, host::global_attr(module_dict, global_names::np, host::asarray_name));
    TRY(rows, host::nested_list(default_hand_eye_rows.get()));
    TRY(matrix, host::call(asarray_fn.get(), rows.get()));
    TRY_OK(host::set_attr(self, eye_hand_matrix_name, matrix.get()));
    TRY_DROP(host::call_method(self, init_device_name));
    Py_RETURN_NONE;
}

PyObject* init_device_body(PyObject* module_dict, PyObject* const*) {
    TRY_DROP(capture::init_device(module_dict));
    Py_RETURN_NONE;
}

PyObject* set_config_body(PyObject* module_dict, PyObject* const*) {
    TRY_DROP(capture::set_config(module_dict));
    Py_RETURN_NONE;
}

// Stores the object itself: no copy, no conversion, no check. A matrix that
// cvt_points cannot use fails there.
PyObject* set_eye_hand_matrix_body(PyObject*, PyObject* const* args) {
    TRY_OK(host::set_attr(args[0], eye_hand_matrix_name, args[1]));
    Py_RETURN_NONE;
}

}  // namespace

const host::FunctionSpec init("__init__", "camera.__init__", {"self"}, init_body);
const host::FunctionSpec init_device("init_device", "camera.init_device", {"self"},
                                     init_device_body);
const host::FunctionSpec set_config("set_config", "camera.set_config", {"self"}, set_config_body);
const host::FunctionSpec set_eye_hand_matrix("set_eye_hand_matrix", "camera.set_eye_hand_matrix",
                                             {"self", "matrix"}, set_eye_hand_matrix_body,
                                             "\n"
                                             "        设置手眼矩阵，格式为np.array格式\n"
                                             "        :param matrix:\n"
                                             "        :return:\n"
                                             "        ");

Ref make_class(PyObject* module_dict, PyObject* module_name) noexcept {
    TRY(ns, Ref::steal(PyDict_New()));
    TRY_OK(host::set_item(ns.get(), dunder_module.get(), module_name));
    TRY_OK(host::set_item(ns.get(), dunder_qualname.get(), camera_name.get()));
    for (const host::FunctionSpec* spec :
         {&init, &init_device, &get_pcd_file, &set_config, &set_eye_hand_matrix, &cvt_points}) {
        TRY(method, host::make_function(*spec, module_dict));
        TRY(name, host::attr(method.get(), host::dunder_name));
        TRY_OK(host::set_item(ns.get(), name.get(), method.get()));
    }
    return host::call(reinterpret_cast<PyObject*>(&PyType_Type), camera_name.get(), no_bases.get(),
                      ns.get());
}

}  // namespace camera
