// get_R_T: every numpy call goes through the module global `np`, looked up at
// the moment of the call, in the order the procedure reads:
//
//     A = np.deg2rad(A); B = np.deg2rad(B); C = np.deg2rad(C)
//     Rx = np.array([[1, 0, 0], [0, np.cos(A), -np.sin(A)], [0, np.sin(A), np.cos(A)]])
//     Ry = np.array([[np.cos(B), 0, np.sin(B)], [0, 1, 0], [-np.sin(B), 0, np.cos(B)]])
//     Rz = np.array([[np.cos(C), -np.sin(C), 0], [np.sin(C), np.cos(C), 0], [0, 0, 1]])
//     R = Rz @ Ry @ Rx
//     t = np.array([x, y, z])
//     T = np.eye(4); T[:3, :3] = R; T[:3, 3] = t
//     return T
//
// That is the reference path. Where `np` is still the numpy the module
// loaded, its deg2rad, cos and sin still its own ufuncs, and the six values
// are plain numbers that numpy would treat as float64, with angles where no
// floating-point exception can arise, the transform is computed directly
// into one new array (kernels/pose.h), with the same values. The cosines and
// sines in it are numpy's: one call of its cos and one of its sin on the
// three angles. Some numpy releases compute float64 sin and cos with their
// own SIMD code, whose last bits differ from the C library's.
#include <cstring>

#include "geometry/geometry.h"
#include "host/buffer.h"
#include "host/call.h"
#include "host/namespace.h"
#include "host/numpy.h"
#include "host/names.h"
#include "kernels/pose.h"
#include "kernels/safe_range.h"
#include "module/records.h"

namespace geometry {
namespace {

using host::Constant;
using host::Ref;

const Constant deg2rad_name("deg2rad");
const Constant cos_name("cos");
const Constant sin_name("sin");
const Constant eye_name("eye");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant one([] { return PyLong_FromLong(1); });
const Constant four([] { return PyLong_FromLong(4); });
const Constant three([] { return PyLong_FromLong(3); });
const Constant upto3([] { return PySlice_New(nullptr, three.get(), nullptr); });
// T[:3, :3] and T[:3, 3]
const Constant rotation_block([] { return PyTuple_Pack(2, upto3.get(), upto3.get()); });
const Constant translation_column([] { return PyTuple_Pack(2, upto3.get(), three.get()); });

// np.<fn>(value), np looked up at the moment of use: np.deg2rad(A),
// np.cos(A), np.sin(A).
Ref np_call(PyObject* module_dict, const Constant& fn, PyObject* value) {
    TRY(f, host::global_attr(module_dict, global_names::np, fn));
    return host::call(f.get(), value);
}

// -np.sin(angle)
Ref minus_sin(PyObject* module_dict, PyObject* angle) {
    TRY(value, np_call(module_dict, sin_name, angle));
    return Ref::steal(PyNumber_Negative(value.get()));
}

// np.array([row0, row1, row2]), with np.array looked up (by the caller)
// before the rows were evaluated.
Ref array_of(PyObject* array_fn, const Ref& row0, const Ref& row1, const Ref& row2) {
    TRY(rows, host::list(row0.get(), row1.get(), row2.get()));
    return host::call(array_fn, rows.get());
}

}  // namespace

bool plain_pose(PyObject* const* values, double pose[6]) noexcept {
    for (int i = 0; i < 6; ++i) {
        if (!host::numpy::plain_real(values[i], &pose[i])) return false;
    }
    // The translation is only stored; the angles go through deg2rad, cos,
    // sin and products.
    return kernels::in_safe_range(pose[3]) && kernels::in_safe_range(pose[4]) &&
           kernels::in_safe_range(pose[5]);
}

bool pose_transform(const double pose[6], double T[16]) noexcept {
    double radians[3], cosines[3], sines[3];
    kernels::pose_radians(pose, radians);
    if (!host::numpy::cos_sin(radians, cosines, sines)) return false;
    kernels::pose_transform(pose, cosines, sines, T);
    return true;
}

namespace {

Ref transform_array(const double pose[6]) noexcept {
    double T[16];
    TRY_OK(pose_transform(pose, T));
    TRY(result, host::numpy::empty_float64(4, 4));
    host::Buffer out = host::Buffer::write(result.get());
    TRY_OK(out);
    std::memcpy(out.data(), T, sizeof T);
    return result;
}

PyObject* get_R_T_body(PyObject* module_dict, PyObject* const* args) {
    double pose[6];
    if (host::numpy::is_loaded(host::peek_global(module_dict, global_names::np)) &&
        host::numpy::has_own_trigonometry() && plain_pose(args, pose)) {
        return transform_array(pose).release();
    }

    PyObject* x = args[0];
    PyObject* y = args[1];
    PyObject* z = args[2];
    TRY(A, np_call(module_dict, deg2rad_name, args[3]));
    TRY(B, np_call(module_dict, deg2rad_name, args[4]));
    TRY(C, np_call(module_dict, deg2rad_name, args[5]));
    PyObject* O = zero.get();
    PyObject* I = one.get();

    // Each entry is evaluated only once the previous one succeeded, so the
    // numpy calls happen in the order the procedure lists them.
    TRY(rx_array, host::global_attr(module_dict, global_names::np, host::array_name));
    TRY(rx0, host::list(I, O, O));
    TRY(ca, np_call(module_dict, cos_name, A.get()));
    TRY(minus_sa, minus_sin(module_dict, A.get()));
    TRY(rx1, host::list(O, ca.get(), minus_sa.get()));
    TRY(sa, np_call(module_dict, sin_name, A.get()));
    TRY(ca2, np_call(module_dict, cos_name, A.get()));
    TRY(rx2, host::list(O, sa.get(), ca2.get()));
    TRY(Rx, array_of(rx_array.get(), rx0, rx1, rx2));

    TRY(ry_array, host::global_attr(module_dict, global_names::np, host::array_name));
    TRY(cb, np_call(module_dict, cos_name, B.get()));
    TRY(sb, np_call(module_dict, sin_name, B.get()));
    TRY(ry0, host::list(cb.get(), O, sb.get()));
    TRY(ry1, host::list(O, I, O));
    TRY(minus_sb, minus_sin(module_dict, B.get()));
    TRY(cb2, np_call(module_dict, cos_name, B.get()));
    TRY(ry2, host::list(minus_sb.get(), O, cb2.get()));
    TRY(Ry, array_of(ry_array.get(), ry0, ry1, ry2));

    TRY(rz_array, host::global_attr(module_dict, global_names::np, host::array_name));
    TRY(cc, np_call(module_dict, cos_name, C.get()));
    TRY(minus_sc, minus_sin(module_dict, C.get()));
    TRY(rz0, host::list(cc.get(), minus_sc.get(), O));
    TRY(sc, np_call(module_dict, sin_name, C.get()));
    TRY(cc2, np_call(module_dict, cos_name, C.get()));
    TRY(rz1, host::list(sc.get(), cc2.get(), O));
    TRY(rz2, host::list(O, O, I));
    TRY(Rz, array_of(rz_array.get(), rz0, rz1, rz2));

    TRY(RzRy, host::matmul(Rz.get(), Ry.get()));
    TRY(R, host::matmul(RzRy.get(), Rx.get()));

    TRY(t_array, host::global_attr(module_dict, global_names::np, host::array_name));
    TRY(xyz, host::list(x, y, z));
    TRY(t, host::call(t_array.get(), xyz.get()));

    TRY(T, np_call(module_dict, eye_name, four.get()));
    TRY_OK(host::set_item(T.get(), rotation_block.get(), R.get()));
    TRY_OK(host::set_item(T.get(), translation_column.get(), t.get()));
    return T.release();
}

}  // namespace

const host::FunctionSpec get_R_T("get_R_T", "get_R_T", {"x", "y", "z", "A", "B", "C"}, get_R_T_body,
                                 "\n"
                                 "    根据提供的笛卡尔坐标转换为变换矩阵\n"
                                 "    输入的坐标系是外旋方式(绕固定轴旋转)\n"
                                 "    :param x: x坐标\n"
                                 "    :param y: y坐标\n"
                                 "    :param z: z坐标\n"
                                 "    :param A: 绕X轴旋转的欧拉角弧度值\n"
                                 "    :param B: 绕Y轴旋转的欧拉角弧度值\n"
                                 "    :param C: 绕Z轴旋转的欧拉角弧度值\n"
                                 "    :return: 4*4的齐次变换矩阵\n"
                                 "    ");

}  // namespace geometry
