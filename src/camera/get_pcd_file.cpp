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
// with safeguards so that a capture is never lost, nor a failure reported as
// success:
// - what the capture library returns must be a file name (else TypeError,
//   as the reader gives), of a file that exists (FileNotFoundError) and is a
//   regular file (OSError), before anything reads it;
// - the file is checked before the reader reads it (the reader reports no
//   failure, and gives garbage for files cut short or of forms it does not
//   decode): a name whose ending is no format the reader knows, a file that
//   does not wholly hold what its header declares (or, without a header, a
//   line cut short), or one the reader would misread is an error (OSError
//   EIO), the file left as it was;
// - a PCD file whose fields hold some of normal_x normal_y normal_z but not
//   all three (on which the reader ends the process) is never handed to it:
//   its points are read natively, whatever `o3d` is, and the cloud has no
//   normals;
// - a cloud read with no points is an error (OSError) unless the file says
//   it holds none; such a cloud is returned without writing (no writer can
//   write one), the file left as it was; so is a cloud of another number of
//   points than the file holds;
// - a conversion that turns a finite captured point into a NaN or an
//   infinity (a pose or hand-eye matrix that is not finite or out of range)
//   raises ValueError before the cloud or the file is touched; points that
//   were NaN as captured (seen by no camera ray) stay NaN and are no error;
// - the write-back never leaves the capture half written (capture_file/write_back.h):
//   on any failure the capture file stays as the capture library wrote it
//   and OSError is raised;
// - two captures to one file (however its name is spelt), from two processes,
//   run one after the other
//   (capture_file/lock.h): the second waits for the first's write-back before its
//   capture library is called.
//
// Where `o3d` is still the open3d imported at load, Open3D's reader is not
// handed the capture's name: the file is read through io and decoded
// natively into the cloud Open3D's reader would give (every format it
// reads by name; anything else only under an ASCII name), and a PCD capture
// is written back with the bytes Open3D's writer would write
// (capture_file/native_route.h). Where `o3d`
// is that open3d, the converted points (a plain float64 array) are copied
// straight into the cloud's own rather than through a Vector3dVector and
// the setter's copy, which give the same cloud; and where the object's
// cvt_points is the module's own too, the cloud's points are converted
// where they are, in one pass with the check that no point is lost, when
// the native conversion takes them. Every check is the same.
#include <cerrno>
#include <cstring>

#include "camera/camera.h"
#include "capture/capture_library.h"
#include "host/buffer.h"
#include "host/call.h"
#include "host/error.h"
#include "host/gil.h"
#include "host/namespace.h"
#include "kernels/points.h"
#include "module/records.h"
#include "host/open3d.h"
#include "host/names.h"
#include "capture_file/backups.h"
#include "capture_file/check.h"
#include "capture_file/lock.h"
#include "capture_file/native_route.h"
#include "capture_file/write_back.h"

namespace camera {
namespace {

using host::Constant;
using host::Ref;

const Constant read_point_cloud_name("read_point_cloud");
const Constant cvt_points_name("cvt_points");
const Constant zero_default([] { return Py_BuildValue("(i)", 0); });

// Copying takes longer than releasing and taking back the GIL from about
// this many bytes on.
constexpr std::size_t kCopyWithoutGilFrom = 1 << 19;

// A view of `points` as count rows of three reals, when it exports such
// memory; an empty Buffer otherwise.
host::Buffer rows_of(PyObject* points, Py_ssize_t count, kernels::PointsView* view) noexcept {
    host::Buffer b = host::read_points(points, view);
    if (!b || view->count != static_cast<std::size_t>(count)) return host::Buffer();
    return b;
}

const char* const lost_points_text =
    "the conversion turned %zu of the capture's %zu finite points into NaN or infinity (the first "
    "is point %zu): the pose or the hand-eye matrix is not finite or out of range; the capture "
    "file is unchanged";

// ValueError when the conversion made a point that was finite as captured
// NaN or infinite: the pose or the hand-eye matrix is to blame, and the
// capture must not be overwritten with it. Judged on the points as Open3D
// holds them (float64 rows, whatever form the conversion gave them in),
// before the cloud takes them, through the buffer protocol, so that the
// module's `np` sees only the capture's own calls.
bool no_point_lost(PyObject* captured, PyObject* converted, Py_ssize_t count) noexcept {
    kernels::PointsView before, after;
    host::Buffer a = rows_of(captured, count, &before);
    if (!a) return true;
    host::Buffer b = rows_of(converted, count, &after);
    if (!b) return true;
    std::size_t finite = 0, first = 0;
    const std::size_t lost = kernels::count_lost_points(before, after, &finite, &first);
    if (lost == 0) return true;
    PyErr_Format(PyExc_ValueError, lost_points_text, lost, finite, first);
    return false;
}

// The same, for a conversion that counted them as it went.
bool no_point_lost(const kernels::LostPoints& lost) noexcept {
    if (lost.lost == 0) return true;
    PyErr_Format(PyExc_ValueError, lost_points_text, lost.lost, lost.finite, lost.first);
    return false;
}

// Whether `convert`, self.cvt_points, is the module's own bound to self.
bool converts_in_place(PyObject* convert, PyObject* self) noexcept {
    return PyMethod_Check(convert) && PyMethod_GET_SELF(convert) == self &&
           host::is_function_of(PyMethod_GET_FUNCTION(convert), camera::cvt_points);
}

PyObject* get_pcd_file_body(PyObject* module_dict, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* path = args[1];
    PyObject* robot_point = args[2];
    PyObject* extra_position = args[3];

    capture_file::Modules modules;  // what the lock, the checks and the write-back work through
    TRY_OK(modules.import());
    // No other capture to this name, in any process, until this one's
    // write-back is done (capture_file/lock.h).
    capture_file::CaptureLock lock;
    TRY_OK(lock.take(modules, path));

    // 1. Capture.
    TRY(file_path, capture::get_pcd_file(module_dict, path));
    TRY(capture_stat, capture_file::inspect_capture(modules, file_path.get()));
    // Its real path, taken once: the kept bytes are looked up by it and the
    // write-back writes over it. Where it cannot be taken, each takes its own.
    Ref real_path = capture_file::real_path(modules, file_path.get());
    if (!real_path) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;  // an interrupt goes on
        PyErr_Clear();
    }
    // An earlier capture of this file whose in-place copy was stopped may
    // have left its bytes aside: said before this capture is read.
    TRY_OK(capture_file::warn_of_kept_backups(modules, file_path.get(), real_path.get()));
    // Open3D's reader reports no failure of its own, and misreads or
    // crashes on files it does not fully handle: it is handed only a file
    // checked to hold what it declares, in a form the reader reads right.
    std::uint64_t declared = 0;
    bool native_only = false;
    capture_file::OpenFile checked;  // the file the check read, for the native read to go on with
    TRY_OK(capture_file::check_capture_before_read(modules, file_path.get(), &declared,
                                                   &native_only, &checked));

    // 2. Read: natively where nobody can tell (capture_file/native_route.h), else
    // through Open3D. A file Open3D's reader would crash on (some of the
    // normals, not all three) is read natively on either route, without
    // them, and is never handed to it.
    TRY(o3d_read, host::global(module_dict, global_names::o3d));
    Ref cloud_points;
    bool pcd = false;
    bool in_float_range = false;
    if (native_only || host::open3d::is_loaded(o3d_read.get())) {
        TRY_OK(capture_file::read_natively(modules, o3d_read.get(), file_path.get(), native_only,
                                           &cloud_points, &pcd, &checked, &in_float_range));
    }
    TRY_OK(!checked || checked.close() || host::name_os_error(file_path.get()));
    const bool native = static_cast<bool>(cloud_points);
    if (!native && native_only) {
        host::raise_os_error(
            PyExc_OSError, EIO,
            "the capture holds no readable point cloud: it is a PCD file whose fields hold some "
            "of normal_x normal_y normal_z, which only the module's own reader reads, and that "
            "reader could not read it whole; it is left as it was",
            file_path.get());
        return nullptr;
    }
    if (!native) {
        TRY(o3d_io, host::attr(o3d_read.get(), host::io_name));
        cloud_points = host::call_method(o3d_io.get(), read_point_cloud_name, file_path.get());
        TRY_OK(cloud_points);
    }
    o3d_read.reset();

    // 3, 4. Convert, through the object's own cvt_points.
    TRY(asarray_fn, host::global_attr(module_dict, global_names::np, host::asarray_name));
    TRY(camera_points, host::attr(cloud_points.get(), host::points_name));
    TRY(camera_array, host::call(asarray_fn.get(), camera_points.get()));
    Py_ssize_t count = 0;
    TRY_OK(host::length(camera_points.get(), &count));
    // A read that failed all the same gives another number of points.
    TRY_OK(capture_file::check_capture_read(modules, file_path.get(), count, declared));
    camera_points.reset();
    TRY(convert, host::attr(self, cvt_points_name));
    Ref points;
    bool in_place = false;
    if (converts_in_place(convert.get(), self)) {
        // The module's own cvt_points, on the loaded open3d's cloud: its
        // points converted straight into the cloud's own (from themselves,
        // camera_array being their view), with the check for lost points
        // in the same pass. Nothing else holds the cloud yet.
        TRY(o3d_cloud, host::global(module_dict, global_names::o3d));
        host::Buffer own;
        if (host::open3d::is_loaded(o3d_cloud.get())) {
            TRY_OK(capture_file::cloud_points(o3d_cloud.get(), cloud_points.get(), count, &own));
        }
        if (own) {
            PyObject* const call_args[] = {self, robot_point, camera_array.get(), extra_position};
            kernels::LostPoints lost;
            points = Ref::steal(
                camera::cvt_points_into(module_dict, call_args, static_cast<double*>(own.data()),
                                        static_cast<std::size_t>(count), &lost, in_float_range));
            TRY_OK(points);
            if (points.get() == Py_None) {
                TRY_OK(no_point_lost(lost));
                in_place = true;
            }
        }
    }
    if (!points)
        points = host::call(convert.get(), robot_point, camera_array.get(), extra_position);
    TRY_OK(points);
    convert.reset();
    // Each temporary goes as soon as it has served: a capture can hold
    // millions of points. camera_array, a view of the cloud's own points,
    // costs nothing until the cloud lets them go.

    // 5. Replace the cloud's points; everything else on the cloud stays.
    // Through Open3D's own Vector3dVector and setter, the converted points
    // can go straight into the cloud's: the same cloud, without a fresh
    // block of the capture's size (capture_file/native_route.h).
    TRY(o3d_set, host::global(module_dict, global_names::o3d));
    host::Buffer cloud_rows, converted_rows;
    if (!in_place && host::open3d::is_loaded(o3d_set.get())) {
        TRY_OK(capture_file::points_in_place(o3d_set.get(), cloud_points.get(), points.get(), count,
                                             &cloud_rows, &converted_rows));
    }
    if (cloud_rows) {
        TRY_OK(no_point_lost(camera_array.get(), points.get(), count));
        camera_array.reset();
        const auto bytes = static_cast<std::size_t>(converted_rows.length());
        // Both blocks are held; memmove: a cvt_points of the object's own
        // may give the cloud's own points back.
        host::run_kernel(bytes >= kCopyWithoutGilFrom,
                         [&] { std::memmove(cloud_rows.data(), converted_rows.data(), bytes); });
        cloud_rows = host::Buffer();
        converted_rows = host::Buffer();
        points.reset();
    } else if (!in_place) {
        TRY(o3d_utility, host::attr(o3d_set.get(), host::utility_name));
        TRY(base_points,
            host::call_method(o3d_utility.get(), host::Vector3dVector_name, points.get()));
        points.reset();
        TRY_OK(no_point_lost(camera_array.get(), base_points.get(), count));
        camera_array.reset();
        TRY_OK(host::set_attr(cloud_points.get(), host::points_name, base_points.get()));
    }
    o3d_set.reset();

    // 6. Write back over the capture, or leave it whole and say why. A cloud
    // with no points is not written: no writer can write one.
    TRY(o3d_write, host::global(module_dict, global_names::o3d));
    TRY(base, host::attr(cloud_points.get(), host::points_name));
    Py_ssize_t written = 0;
    TRY_OK(host::length(base.get(), &written));
    base.reset();
    if (written > 0) {
        // The native writer where a PCD capture was read natively and `o3d`
        // is still the loaded open3d (a cvt_points of the object's own may
        // have rebound it): the same bytes as Open3D's.
        const bool native_write = native && pcd && host::open3d::is_loaded(o3d_write.get());
        // Any OSError of the write-back names the capture.
        TRY_OK(capture_file::write_back(modules, o3d_write.get(), file_path.get(),
                                        capture_stat.get(), cloud_points.get(), written,
                                        native_write, real_path.get()) ||
               host::name_os_error(file_path.get()));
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
