// The class `camera`: a plain class made from its namespace when the module
// loads, holding the hand-eye matrix and driving the capture library.
#pragma once

#include "host/constants.h"
#include "host/function.h"
#include "host/ref.h"
#include "kernels/points.h"

namespace camera {

// type("camera", (), namespace) with __module__, __qualname__ and the methods
// __init__, init_device, get_pcd_file, set_config, set_eye_hand_matrix,
// cvt_points, in that order.
host::Ref make_class(PyObject* module_dict, PyObject* module_name) noexcept;

// The attribute that holds the hand-eye matrix, and the method that the
// constructor calls (and the start-up run, with the others by their names).
extern const host::Constant eye_hand_matrix_name;
extern const host::Constant init_device_name;

// The methods, one source file each where they are more than a line or two.
extern const host::FunctionSpec init;
extern const host::FunctionSpec init_device;
extern const host::FunctionSpec get_pcd_file;
extern const host::FunctionSpec set_config;
extern const host::FunctionSpec set_eye_hand_matrix;
extern const host::FunctionSpec cvt_points;

// The body of cvt_points(self, robot_point, point_cloud, extra_axis), args
// in that order, with its result written into out (count float64 rows of
// three: point_cloud's own memory, or memory apart from it) where the
// native path takes it: then None, with the points the conversion made
// non-finite in *lost, and out not to be used unless that is none. Else,
// the result the reference path gives (out untouched), or nullptr with an
// exception set. in_float_range: out is where point_cloud's values were
// decoded, each NaN or a finite float32 value, and nothing has written
// them since; where point_cloud is out itself, they need no judging then.
PyObject* cvt_points_into(PyObject* module_dict, PyObject* const* args, double* out,
                          std::size_t count, kernels::LostPoints* lost,
                          bool in_float_range = false) noexcept;

}  // namespace camera
