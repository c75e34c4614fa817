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
// That is the reference path: every call goes through the objects bound to
// the names at the time of the call, so numpy's own errors and dtype rules
// come out unchanged for any input.
//
// The native path gives the same values in one pass over the points
// (kernels/points.h): the 3x4 affine part of Tool2Base_RT @ eye_hand_matrix
// is computed once, and each point goes straight into a new C-contiguous
// float64 (N, 3) array that owns its memory, with no N-sized temporary.
// Unlike the reference path's result (a view into the 4 x N product, which
// it keeps alive), that is what Open3D copies fastest. It is taken only
// where nobody can tell it from the reference path by the values: `np` and
// `get_R_T` are still what the module loaded, and numpy's deg2rad, cos and
// sin its own (the pose's cosines and sines are numpy's, as in get_R_T); the points are a plain array
// of a real dtype that numpy converts to float64 exactly; the pose a list,
// tuple or plain array of plain numbers; the hand-eye matrix a plain 4x4
// float64 array; the external axis a plain number; and every value lies
// where no floating-point exception can arise (kernels/safe_range.h), NaN
// points aside. Everything else takes the reference path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "camera/camera.h"
#include "geometry/geometry.h"
#include "host/buffer.h"
#include "host/call.h"
#include "host/function.h"
#include "host/gil.h"
#include "host/namespace.h"
#include "host/numpy.h"
#include "host/names.h"
#include "kernels/cpu.h"
#include "kernels/points.h"
#include "kernels/pose.h"
#include "kernels/safe_range.h"
#include "module/records.h"

namespace camera {
namespace {

using host::Constant;
using host::Ref;

const Constant ones_name("ones");
const Constant hstack_name("hstack");
const Constant dot_name("dot");
const Constant T_name("T");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant one([] { return PyLong_FromLong(1); });
const Constant pose_indices([] { return Py_BuildValue("(iiiiii)", 0, 1, 2, 3, 4, 5); });
const Constant three([] { return PyLong_FromLong(3); });
const Constant minus1([] { return PyLong_FromLong(-1); });
const Constant all([] { return PySlice_New(nullptr, nullptr, nullptr); });
const Constant upto3([] { return PySlice_New(nullptr, three.get(), nullptr); });
// [:, :3] and [:, -1]
const Constant xyz_columns([] { return PyTuple_Pack(2, all.get(), upto3.get()); });
const Constant last_column([] { return PyTuple_Pack(2, all.get(), minus1.get()); });

// The reference path. hand_eye_read is the object's eye_hand_matrix when the
// native path has read it already (so it is read once per call), else
// nullptr: it is then read at step 3.
PyObject* reference(PyObject* module_dict, PyObject* const* args, PyObject* hand_eye_read) {
    PyObject* self = args[0];
    PyObject* robot_point = args[1];
    PyObject* extra_axis = args[3];

    // 1. Homogeneous points, rows (x, y, z, 1).
    TRY(point_shape, host::attr(args[2], host::shape_name));
    TRY(N, host::item(point_shape.get(), zero.get()));
    TRY(ones_fn, host::global_attr(module_dict, global_names::np, ones_name));
    TRY(column_shape, host::tuple(N.get(), one.get()));
    TRY(column, host::call(ones_fn.get(), column_shape.get()));
    TRY(hstack_fn, host::global_attr(module_dict, global_names::np, hstack_name));
    TRY(stacked_inputs, host::tuple(args[2], column.get()));
    TRY(point_cloud, host::call(hstack_fn.get(), stacked_inputs.get()));

    // 2. Tool to base, from the pose's first six elements, passed on unchanged.
    TRY(get_R_T, host::global(module_dict, global_names::get_R_T));
    PyObject* pose[6];
    Ref pose_values[6];
    for (int i = 0; i < 6; ++i) {
        pose_values[i] = host::item(robot_point, PyTuple_GET_ITEM(pose_indices.get(), i));
        TRY_OK(pose_values[i]);
        pose[i] = pose_values[i].get();
    }
    TRY(tool_to_base, host::call_array(get_R_T.get(), pose, 6));

    // 3. Camera to base: the hand-eye matrix on the right.
    Ref hand_eye = Ref::borrow(hand_eye_read);
    if (!hand_eye) hand_eye = host::attr(self, eye_hand_matrix_name);
    TRY_OK(hand_eye);
    TRY(cam_to_base, host::matmul(tool_to_base.get(), hand_eye.get()));

    // 4. Every point at once, as columns.
    TRY(np_dot, host::global(module_dict, global_names::np));
    TRY(columns, host::attr(point_cloud.get(), T_name));
    TRY(product, host::call_method(np_dot.get(), dot_name, cam_to_base.get(), columns.get()));
    TRY(homogeneous, host::attr(product.get(), T_name));

    // 5. Drop the fourth coordinate.
    TRY(base_points, host::item(homogeneous.get(), xyz_columns.get()));

    // 6. The external axis rises along base Z.
    TRY(z, host::item(base_points.get(), last_column.get()));
    TRY(raised, Ref::steal(PyNumber_Add(z.get(), extra_axis)));
    TRY_OK(host::set_item(base_points.get(), last_column.get(), raised.get()));
    return base_points.release();
}

// ---------------------------------------------------------------------------
// Native path

// Converting takes longer than releasing and taking back the GIL from about
// this many points on.
constexpr std::size_t kReleaseGilFrom = 1 << 14;
// Points converted between two checks for a signal: about a millisecond.
// Each point's result is the same whichever chunk it is in (kernels/points.h:
// every instruction set gives the same bits), and a multiple of 64 rows keeps
// every chunk's alignment that of the whole.
constexpr std::size_t kSignalCheckRows = 1 << 18;

// The pose as six doubles, when robot_point is a list or tuple of at least
// six plain numbers, or a plain one-dimensional array of a dtype whose
// elements numpy treats as float64 (float64; 32- and 64-bit integers), with
// every value in the safe range (all six enter the products).
bool plain_pose(PyObject* robot_point, double pose[6]) noexcept {
    if (PyList_CheckExact(robot_point) || PyTuple_CheckExact(robot_point)) {
        if (PySequence_Fast_GET_SIZE(robot_point) < 6 ||
            !geometry::plain_pose(PySequence_Fast_ITEMS(robot_point), pose)) {
            return false;
        }
    } else if (host::numpy::is_plain_array(robot_point)) {
        host::Buffer b = host::Buffer::read(robot_point);
        kernels::Scalar type;
        if (!b || b.ndim() != 1 || b.shape(0) < 6 || !b.scalar(&type)) return false;
        if (type != kernels::Scalar::f64 && type != kernels::Scalar::i32 &&
            type != kernels::Scalar::i64 && type != kernels::Scalar::u32 &&
            type != kernels::Scalar::u64) {
            return false;
        }
        for (int i = 0; i < 6; ++i) {
            pose[i] =
                kernels::read_as_double(static_cast<const char*>(b.data()) + i * b.stride(0), type);
        }
    } else {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (!kernels::in_safe_range(pose[i])) return false;
    }
    return true;
}

// The hand-eye matrix as 16 row-major doubles, when it is a plain 4x4
// float64 array (any strides) of values in the safe range.
bool plain_hand_eye(PyObject* matrix, double H[16]) noexcept {
    if (!host::numpy::is_plain_array(matrix)) return false;
    host::Buffer b = host::Buffer::read(matrix);
    kernels::Scalar type;
    if (!b || b.ndim() != 2 || b.shape(0) != 4 || b.shape(1) != 4 || !b.scalar(&type) ||
        type != kernels::Scalar::f64) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const char* at = static_cast<const char*>(b.data()) + i * b.stride(0) + j * b.stride(1);
            std::memcpy(&H[4 * i + j], at, sizeof(double));
            if (!kernels::in_safe_range(H[4 * i + j])) return false;
        }
    }
    return true;
}

// The points' memory, when they are a plain (N, 3) array of a real dtype.
host::Buffer plain_points(PyObject* points, kernels::PointsView* view) noexcept {
    if (!host::numpy::is_plain_array(points)) return host::Buffer();
    return host::read_points(points, view);
}

std::size_t element_bytes(kernels::Scalar type) noexcept {
    switch (type) {
        case kernels::Scalar::i8:
        case kernels::Scalar::u8: return 1;
        case kernels::Scalar::i16:
        case kernels::Scalar::u16: return 2;
        case kernels::Scalar::f32:
        case kernels::Scalar::i32:
        case kernels::Scalar::u32: return 4;
        default: return 8;
    }
}

// Where the native path writes: a new array (cvt_points' own result), or
// memory of count float64 rows that the caller holds (get_pcd_file: the
// cloud's own points), either the points' own or apart from them; lost
// then gets the points the conversion made non-finite.
struct Into {
    double* out = nullptr;
    std::size_t count = 0;
    kernels::LostPoints* lost = nullptr;
    // out's values as decoded are each NaN or a finite float32 value.
    bool in_float_range = false;
};

// Whether into's rows are the points' own (packed float64 rows at the
// same place) or lie apart from them: the two a conversion into them takes.
bool fits(const kernels::PointsView& view, const Into& into) noexcept {
    if (view.count != into.count || view.count == 0) return false;
    if (view.data == into.out) {
        return view.type == kernels::Scalar::f64 && view.row_stride == 24 && view.col_stride == 8;
    }
    // The points' bytes run from their lowest coordinate to their highest,
    // whichever way the strides go.
    const auto at = reinterpret_cast<std::intptr_t>(view.data);
    const auto rows = static_cast<std::intptr_t>(view.count - 1) * view.row_stride;
    const std::intptr_t columns = 2 * view.col_stride;
    const std::intptr_t begin =
        at + std::min<std::intptr_t>(rows, 0) + std::min<std::intptr_t>(columns, 0);
    const std::intptr_t end = at + std::max<std::intptr_t>(rows, 0) +
                              std::max<std::intptr_t>(columns, 0) +
                              static_cast<std::intptr_t>(sizeof(double));
    const auto out_begin = reinterpret_cast<std::intptr_t>(into.out);
    const std::intptr_t out_end = out_begin + static_cast<std::intptr_t>(24 * into.count);
    // (an element is at most as large as a double)
    return end <= out_begin || out_end <= begin;
}

// Converts natively when it can. Returns true with *result set (a new
// reference, or nullptr with an exception set) when it did; false, with no
// exception, when the reference path must run, and then *hand_eye holds the
// object's eye_hand_matrix if it was read. With into, the points go into
// its memory and *result is None; the points are judged safe before any is
// converted, since they may be overwritten.
bool native(PyObject* module_dict, PyObject* const* args, PyObject** result, Ref* hand_eye,
            const Into* into = nullptr) noexcept {
    if (!host::numpy::is_loaded(host::peek_global(module_dict, global_names::np)) ||
        !host::numpy::has_own_trigonometry()) {
        return false;
    }
    PyObject* get_R_T = host::peek_global(module_dict, global_names::get_R_T);
    if (!get_R_T || !host::is_function_of(get_R_T, geometry::get_R_T)) return false;
    kernels::PointsView view;
    host::Buffer points = plain_points(args[2], &view);
    double pose[6];
    double extra = 0.0;
    if (!points || !plain_pose(args[1], pose) || !host::numpy::plain_real(args[3], &extra) ||
        !kernels::in_safe_range(extra)) {
        return false;
    }
    if (into && !fits(view, *into)) return false;
    // Read as the reference path would at its step 3; nothing the steps
    // before it do can be seen, for such inputs.
    *hand_eye = host::attr(args[0], eye_hand_matrix_name);
    if (!*hand_eye) {
        *result = nullptr;
        return true;
    }
    double H[16];
    if (!plain_hand_eye(hand_eye->get(), H)) return false;

    double T[16];
    if (!geometry::pose_transform(pose, T)) {
        *result = nullptr;
        return true;
    }
    const kernels::Affine cam_to_base = kernels::compose(T, H);
    // Tiny coordinates need telling apart only where numpy reports underflow.
    const int ignores = view.count > 0 ? host::numpy::ignores_underflow() : 1;
    if (ignores < 0) {
        *result = nullptr;  // an interrupt, raised inside numpy.geterr
        return true;
    }
    const bool tiny = ignores == 0;
    const bool release = view.count >= kReleaseGilFrom;
    auto part_of = [&](std::size_t first, std::size_t count) {
        kernels::PointsView part = view;
        part.data = static_cast<const char*>(view.data) +
                    static_cast<std::ptrdiff_t>(first) * view.row_stride;
        part.count = count;
        return part;
    };
    bool safe = true;
    if (into) {
        // Judged whole before a point is overwritten: the reference path
        // needs them as they were. Points decoded from float32 values, none
        // infinite, lie within the safe range (float32's finite values run
        // from 2^-149 to under 2^128): they are not judged again.
        const bool judged = into->in_float_range && view.data == into->out;
        bool done = judged ||
                    host::run_chunked(view.count, kSignalCheckRows, release,
                                      [&](std::size_t first, std::size_t count) {
                                          if (!kernels::points_safe(part_of(first, count), tiny)) {
                                              safe = false;
                                          }
                                      });
        if (!done) {
            *result = nullptr;
            return true;
        }
        if (!safe) return false;
        done = host::run_chunked(
            view.count, kSignalCheckRows, release, [&](std::size_t first, std::size_t count) {
                kernels::transform_counting_lost(kernels::best_isa(), part_of(first, count),
                                                 cam_to_base, extra, tiny, into->out + 3 * first,
                                                 first, into->lost);
            });
        *result = done ? Ref::borrow(Py_None).release() : nullptr;
        return true;
    }
    Ref out = host::numpy::empty_float64(static_cast<Py_ssize_t>(view.count), 3);
    host::Buffer out_memory;
    if (out) out_memory = host::Buffer::write(out.get());
    if (!out_memory) {
        *result = nullptr;
        return true;
    }
    double* base = static_cast<double*>(out_memory.data());
    // Where the points and their result do not fit in the last-level cache
    // together, the result is not read back from it: stored past it, it
    // leaves the cache to the points being read (bench/bench_streaming.py).
    const bool stream =
        (24 + 3 * element_bytes(view.type)) * view.count > kernels::last_level_cache_bytes();
    const bool done = host::run_chunked(
        view.count, kSignalCheckRows, release, [&](std::size_t first, std::size_t count) {
            if (!kernels::transform_points(part_of(first, count), cam_to_base, extra, tiny,
                                           base + 3 * first, stream)) {
                safe = false;
            }
        });
    if (!done) {
        *result = nullptr;
        return true;
    }
    // A coordinate numpy would warn about (or fail on): its own path says so.
    if (!safe) return false;
    *result = out.release();
    return true;
}

PyObject* cvt_points_body(PyObject* module_dict, PyObject* const* args) {
    PyObject* result = nullptr;
    Ref hand_eye;
    if (native(module_dict, args, &result, &hand_eye)) return result;
    return reference(module_dict, args, hand_eye.get());
}

const Constant zero_default([] { return Py_BuildValue("(i)", 0); });

}  // namespace

PyObject* cvt_points_into(PyObject* module_dict, PyObject* const* args, double* out,
                          std::size_t count, kernels::LostPoints* lost,
                          bool in_float_range) noexcept {
    const Into into{out, count, lost, in_float_range};
    PyObject* result = nullptr;
    Ref hand_eye;
    if (native(module_dict, args, &result, &hand_eye, &into)) return result;
    return reference(module_dict, args, hand_eye.get());
}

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
