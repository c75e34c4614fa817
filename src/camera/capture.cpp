// get_pcd_file: one whole capture.
//
//     def get_pcd_file(self, path, robot_point, extra_position=0):
//         file_path = ry.get_pcd_file(path)
//         cloud_points = o3d.io.read_point_cloud(file_path)
//         points = self.cvt_points(robot_point, np.asarray(cloud_points.points), extra_position)
//         cloud_points.points = o3d.utility.Vector3dVector(points)
//         o3d.io.write_point_cloud(file_path, cloud_points)
//         return cloud_points
//
// with three safeguards so that a capture is never lost while the call
// reports success:
// - a file name from the capture library that names no file raises
//   FileNotFoundError (the reader would return an empty cloud);
// - the write-back goes through a temporary file that is checked before it
//   replaces the capture (see write_back.h): on any failure the capture file
//   stays exactly as the capture library wrote it and OSError is raised;
// - a cloud with no points is returned without writing (the PCD writer cannot
//   write one), leaving the capture file as it was.
#include "camera/camera.h"
#include "camera/write_back.h"
#include "capture/capture_library.h"
#include "host/call.h"
#include "host/namespace.h"
#include "module_globals.h"

namespace camera {
namespace {

using host::Constant;
using host::Ref;

const Constant io("io");
const Constant read_point_cloud("read_point_cloud");
const Constant utility("utility");
const Constant vector3d_vector("Vector3dVector");
const Constant points_attr("points");
const Constant asarray("asarray");
const Constant cvt_points_name("cvt_points");
const Constant zero_default([] { return Py_BuildValue("(i)", 0); });

PyObject* get_pcd_file_body(PyObject* g, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* path = args[1];
    PyObject* robot_point = args[2];
    PyObject* extra_position = args[3];

    // 1. Capture.
    TRY(file_path, capture::get_pcd_file(g, path));
    TRY(capture_stat, write_back::stat_capture(file_path.get()));

    // 2. Read.
    TRY(o3d, host::global(g, globals::o3d));
    TRY(o3d_io, host::attr(o3d.get(), io));
    TRY(cloud_points, host::call_method(o3d_io.get(), read_point_cloud, file_path.get()));

    // 3, 4. Convert, through the object's own cvt_points.
    TRY(np, host::global(g, globals::np));
    TRY(camera_points, host::attr(cloud_points.get(), points_attr));
    TRY(camera_array, host::call_method(np.get(), asarray, camera_points.get()));
    TRY(points, host::call_method(self, cvt_points_name, robot_point, camera_array.get(),
                                  extra_position));
    // Each temporary goes as soon as it has served: a capture can hold
    // millions of points.
    camera_array.reset();
    camera_points.reset();

    // 5. Replace the cloud's points; everything else on the cloud stays.
    TRY(o3d_again, host::global(g, globals::o3d));
    TRY(o3d_utility, host::attr(o3d_again.get(), utility));
    TRY(base_points, host::call_method(o3d_utility.get(), vector3d_vector, points.get()));
    points.reset();
    if (PyObject_SetAttr(cloud_points.get(), points_attr.get(), base_points.get()) < 0) {
        return nullptr;
    }
    base_points.reset();

    // 6. Write back over the capture, or leave it whole and say why.
    TRY(o3d_write, host::global(g, globals::o3d));
    if (write_back::replace(o3d_write.get(), file_path.get(), capture_stat.get(), cloud_points.get()) < 0) {
        return nullptr;
    }
    return cloud_points.release();
}

}  // namespace

const host::FunctionSpec get_pcd_file(
    "get_pcd_file", "camera.get_pcd_file", {"self", "path", "robot_point", "extra_position"},
    get_pcd_file_body,
    "\n"
    "        扫描文件获取点云信息，然后转换，最后保存到文件\n"
    "        返回点云值信息\n"
    "        :param extra_position: 外部轴当前位置，默认值为0\n"
    "        :param robot_point: 机械臂当前位姿，角度和Rxyz的顺序\n"
    "        :param path:点云保存路径\n"
    "        :return:点云信息 np.array\n"
    "        ",
    &zero_default);

}  // namespace camera
