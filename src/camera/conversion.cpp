// cvt_points: camera-frame points to robot-base points.
//
//     def cvt_points(self, robot_point, point_cloud: "np.array", extra_axis=0):
//         N = point_cloud.shape[0]
//         point_cloud = np.hstack((point_cloud, np.ones((N, 1))))
//         Tool2Base_RT = get_R_T(robot_point[0], ..., robot_point[5])
//         Cam2_Base_RT = Tool2Base_RT @ self.eye_hand_matrix
//         base_points = np.dot(Cam2_Base_RT, point_cloud.T).T
//         base_points = base_points[:, :3]
//         base_points[:, -1] = base_points[:, -1] + extra_axis
//         return base_points
//
// The hand-eye matrix (camera to tool) is the right factor, so a point p
// becomes Tool2Base_RT @ H @ (p, 1); the fourth coordinate is dropped, not
// divided by. The two transforms are combined before the points are touched,
// and the points are transformed in one matrix product.
//
// This is the reference path: every call goes through the objects bound to
// the names at the time of the call, so numpy's own errors and dtype rules
// come out unchanged for any input. A faster path for plain float arrays
// belongs beside it, taken only where it gives the same values.
#include "camera/camera.h"
#include "host/call.h"
#include "host/namespace.h"
#include "module_globals.h"

namespace camera {
namespace {

using host::Constant;
using host::Ref;

const Constant shape("shape");
const Constant ones("ones");
const Constant hstack("hstack");
const Constant dot("dot");
const Constant transpose("T");
const Constant eye_hand_matrix("eye_hand_matrix");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant one([] { return PyLong_FromLong(1); });
const Constant pose_indices([] { return Py_BuildValue("(iiiiii)", 0, 1, 2, 3, 4, 5); });
// [:, :3] and [:, -1]
const Constant xyz_columns([] {
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref three = Ref::steal(PyLong_FromLong(3));
    Ref upto3 = Ref::steal(three ? PySlice_New(nullptr, three.get(), nullptr) : nullptr);
    return all && upto3 ? PyTuple_Pack(2, all.get(), upto3.get()) : nullptr;
});
const Constant last_column([] {
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref minus1 = Ref::steal(PyLong_FromLong(-1));
    return all && minus1 ? PyTuple_Pack(2, all.get(), minus1.get()) : nullptr;
});

PyObject* cvt_points_body(PyObject* g, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* robot_point = args[1];
    PyObject* extra_axis = args[3];

    // 1. Homogeneous points, rows (x, y, z, 1).
    TRY(point_shape, host::attr(args[2], shape));
    TRY(N, host::item(point_shape.get(), zero.get()));
    TRY(np, host::global(g, globals::np));
    TRY(column_shape, host::tuple(N.get(), one.get()));
    TRY(column, host::call_method(np.get(), ones, column_shape.get()));
    TRY(np_again, host::global(g, globals::np));
    TRY(stacked_inputs, host::tuple(args[2], column.get()));
    TRY(point_cloud, host::call_method(np_again.get(), hstack, stacked_inputs.get()));

    // 2. Tool to base, from the pose's first six elements, passed on unchanged.
    TRY(get_R_T, host::global(g, globals::get_R_T));
    PyObject* pose[1 + 6] = {nullptr};
    Ref pose_values[6];
    for (int i = 0; i < 6; ++i) {
        pose_values[i] = host::item(robot_point, PyTuple_GET_ITEM(pose_indices.get(), i));
        if (!pose_values[i]) return nullptr;
        pose[1 + i] = pose_values[i].get();
    }
    TRY(tool_to_base, Ref::steal(PyObject_Vectorcall(
                          get_R_T.get(), pose + 1, 6 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));

    // 3. Camera to base: the hand-eye matrix on the right.
    TRY(hand_eye, host::attr(self, eye_hand_matrix));
    TRY(cam_to_base, Ref::steal(PyNumber_MatrixMultiply(tool_to_base.get(), hand_eye.get())));

    // 4. Every point at once, as columns.
    TRY(np_dot, host::global(g, globals::np));
    TRY(columns, host::attr(point_cloud.get(), transpose));
    TRY(product, host::call_method(np_dot.get(), dot, cam_to_base.get(), columns.get()));
    TRY(homogeneous, host::attr(product.get(), transpose));

    // 5. Drop the fourth coordinate.
    TRY(base_points, host::item(homogeneous.get(), xyz_columns.get()));

    // 6. The external axis rises along base Z.
    TRY(z, host::item(base_points.get(), last_column.get()));
    TRY(raised, Ref::steal(PyNumber_Add(z.get(), extra_axis)));
    if (PyObject_SetItem(base_points.get(), last_column.get(), raised.get()) < 0) return nullptr;
    return base_points.release();
}

const Constant zero_default([] { return Py_BuildValue("(i)", 0); });

}  // namespace

const host::FunctionSpec cvt_points(
    "cvt_points", "camera.cvt_points", {"self", "robot_point", "point_cloud", "extra_axis"},
    cvt_points_body,
    "\n"
    "        将相机坐标系下的点转换到机械臂坐标系下\n"
    "        :param point_cloud: 点云数据，数组对象\n"
    "        :param robot_point:机械臂当前位姿, 角度值(Rx Ry Rz的顺序输入，可以修改)。\n"
    "                           如果传递弧度值修改上面的获取机械臂旋转矩阵函数\n"
    "        :param extra_axis:外部轴当前位置 / 外部轴距离底部上升了多少\n"
    "        :return:np.array格式的数组点云信息\n"
    "        ",
    &zero_default, {"point_cloud", "np.array"});

}  // namespace camera
