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
// loaded and the six values are plain numbers that numpy would treat as
// float64, with angles where no floating-point exception can arise, the
// transform is computed directly into one new array (kernels/pose.h), with
// the same values.
#include <cstring>

#include "geometry/geometry.h"
#include "host/buffer.h"
#include "host/call.h"
#include "host/namespace.h"
#include "host/numpy.h"
#include "kernels/pose.h"
#include "kernels/safe_range.h"
#include "module_globals.h"

namespace geometry {
namespace {

using host::Constant;
using host::Ref;

const Constant deg2rad("deg2rad");
const Constant cos_("cos");
const Constant sin_("sin");
const Constant array("array");
const Constant eye("eye");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant one([] { return PyLong_FromLong(1); });
const Constant four([] { return PyLong_FromLong(4); });
// T[:3, :3] and T[:3, 3]
const Constant rotation_block([] {
    Ref three = Ref::steal(PyLong_FromLong(3));
    Ref upto3 = Ref::steal(three ? PySlice_New(nullptr, three.get(), nullptr) : nullptr);
    return upto3 ? PyTuple_Pack(2, upto3.get(), upto3.get()) : nullptr;
});
const Constant translation_column([] {
    Ref three = Ref::steal(PyLong_FromLong(3));
    Ref upto3 = Ref::steal(three ? PySlice_New(nullptr, three.get(), nullptr) : nullptr);
    return upto3 ? PyTuple_Pack(2, upto3.get(), three.get()) : nullptr;
});

// np.cos(angle) or np.sin(angle), negated when asked (-np.sin(angle)).
Ref trig(PyObject* g, const Constant& fn, PyObject* angle, bool negate = false) {
    Ref np = host::global(g, globals::np);
    if (!np) return np;
    Ref value = host::call_method(np.get(), fn, angle);
    if (!value || !negate) return value;
    return Ref::steal(PyNumber_Negative(value.get()));
}

// np.deg2rad(angle)
Ref radians(PyObject* g, PyObject* angle) {
    Ref np = host::global(g, globals::np);
    return np ? host::call_method(np.get(), deg2rad, angle) : Ref();
}

// np.array(rows), with np.array looked up before the rows are evaluated.
Ref array_of(PyObject* array_fn, Ref row0, Ref row1, Ref row2) {
    if (!row0 || !row1 || !row2) return Ref();
    Ref rows = host::list(row0.get(), row1.get(), row2.get());
    return rows ? host::call(array_fn, rows.get()) : Ref();
}

Ref np_array_fn(PyObject* g) {
    Ref np = host::global(g, globals::np);
    return np ? host::attr(np.get(), array) : Ref();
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

namespace {

Ref transform_array(const double pose[6]) noexcept {
    double T[16];
    kernels::pose_transform(pose, T);
    Ref result = host::numpy::empty_float64(4, 4);
    if (!result) return result;
    host::Buffer out = host::Buffer::write(result.get());
    if (!out) return Ref();
    std::memcpy(out.data(), T, sizeof T);
    return result;
}

PyObject* get_R_T_body(PyObject* g, PyObject* const* args) {
    double pose[6];
    if (host::numpy::is_loaded(host::peek_global(g, globals::np)) && plain_pose(args, pose)) {
        return transform_array(pose).release();
    }

    PyObject* x = args[0];
    PyObject* y = args[1];
    PyObject* z = args[2];
    TRY(A, radians(g, args[3]));
    TRY(B, radians(g, args[4]));
    TRY(C, radians(g, args[5]));
    PyObject* O = zero.get();
    PyObject* I = one.get();

    // Each entry is evaluated only once the previous one succeeded, so the
    // numpy calls happen in the order the procedure lists them.
    TRY(rx_array, np_array_fn(g));
    TRY(rx0, host::list(I, O, O));
    TRY(ca, trig(g, cos_, A.get()));
    TRY(minus_sa, trig(g, sin_, A.get(), true));
    TRY(rx1, host::list(O, ca.get(), minus_sa.get()));
    TRY(sa, trig(g, sin_, A.get()));
    TRY(ca2, trig(g, cos_, A.get()));
    TRY(Rx, array_of(rx_array.get(), std::move(rx0), std::move(rx1), host::list(O, sa.get(), ca2.get())));

    TRY(ry_array, np_array_fn(g));
    TRY(cb, trig(g, cos_, B.get()));
    TRY(sb, trig(g, sin_, B.get()));
    TRY(ry0, host::list(cb.get(), O, sb.get()));
    TRY(ry1, host::list(O, I, O));
    TRY(minus_sb, trig(g, sin_, B.get(), true));
    TRY(cb2, trig(g, cos_, B.get()));
    TRY(Ry, array_of(ry_array.get(), std::move(ry0), std::move(ry1), host::list(minus_sb.get(), O, cb2.get())));

    TRY(rz_array, np_array_fn(g));
    TRY(cc, trig(g, cos_, C.get()));
    TRY(minus_sc, trig(g, sin_, C.get(), true));
    TRY(rz0, host::list(cc.get(), minus_sc.get(), O));
    TRY(sc, trig(g, sin_, C.get()));
    TRY(cc2, trig(g, cos_, C.get()));
    TRY(rz1, host::list(sc.get(), cc2.get(), O));
    TRY(Rz, array_of(rz_array.get(), std::move(rz0), std::move(rz1), host::list(O, O, I)));

    TRY(RzRy, Ref::steal(PyNumber_MatrixMultiply(Rz.get(), Ry.get())));
    TRY(R, Ref::steal(PyNumber_MatrixMultiply(RzRy.get(), Rx.get())));

    TRY(t_array, np_array_fn(g));
    TRY(xyz, host::list(x, y, z));
    TRY(t, host::call(t_array.get(), xyz.get()));

    TRY(np, host::global(g, globals::np));
    TRY(T, host::call_method(np.get(), eye, four.get()));
    if (PyObject_SetItem(T.get(), rotation_block.get(), R.get()) < 0) return nullptr;
    if (PyObject_SetItem(T.get(), translation_column.get(), t.get()) < 0) return nullptr;
    return T.release();
}

}  // namespace

const host::FunctionSpec get_R_T(
    "get_R_T", "get_R_T", {"x", "y", "z", "A", "B", "C"}, get_R_T_body,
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
