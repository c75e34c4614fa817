// camera_api_tools._cloud_file: the capture's checked read, for the tools
// that read point-cloud files (`camera-api show`, `camera-api hand-eye
// verify`). It is the read that get_pcd_file does, from the same sources:
//
//     read(path) -> open3d.geometry.PointCloud
//
// the file checked before anything reads it (capture_file/check.h: a name
// whose ending is no format the reader knows, a file that does not wholly
// hold what it declares, or one Open3D's reader misreads is OSError EIO
// naming it), read natively where the native reader takes it
// (capture_file/native_route.h; a PCD whose fields hold some of the normals
// always, without them: Open3D's reader ends the process on it), else by
// open3d.io.read_point_cloud, and the points read checked against what the
// file holds. Nothing is written. A module of its own: camera_api's globals
// are fixed by its contract.
#include <cerrno>
#include <cstdint>

#include "host/call.h"
#include "host/constants.h"
#include "host/error.h"
#include "host/names.h"
#include "host/numpy.h"
#include "capture_file/check.h"
#include "capture_file/files.h"
#include "capture_file/native_route.h"

namespace {

using host::Constant;
using host::Ref;

const Constant numpy_name("numpy");
const Constant open3d_name("open3d");
const Constant read_point_cloud_name("read_point_cloud");

Ref read_cloud(PyObject* path) noexcept {
    capture_file::Modules modules;
    TRY_OK(modules.import());
    std::uint64_t declared = 0;
    bool native_only = false;
    TRY_OK(capture_file::check_capture_before_read(modules, path, &declared, &native_only));
    TRY(o3d, Ref::steal(PyImport_Import(open3d_name.get())));
    Ref cloud;
    TRY_OK(capture_file::read_natively(modules, o3d.get(), path, native_only, &cloud));
    if (!cloud && native_only) {
        host::raise_os_error(
            PyExc_OSError, EIO,
            "the file holds no readable point cloud: it is a PCD file whose fields hold some of "
            "normal_x normal_y normal_z, which only the module's own reader reads, and that "
            "reader could not read it whole",
            path);
        return Ref();
    }
    if (!cloud) {
        TRY(io, host::attr(o3d.get(), host::io_name));
        cloud = host::call_method(io.get(), read_point_cloud_name, path);
        TRY_OK(cloud);
    }
    TRY(points, host::attr(cloud.get(), host::points_name));
    Py_ssize_t count = 0;
    TRY_OK(host::length(points.get(), &count));
    TRY_OK(capture_file::check_capture_read(modules, path, count, declared));
    return cloud;
}

PyObject* read(PyObject*, PyObject* path) noexcept {
    try {
        return read_cloud(path).release();
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
}

// numpy recorded, as the native reader makes its arrays through it.
int exec(PyObject*) noexcept {
    try {
        if (!Constant::make_all()) return -1;
        Ref numpy = Ref::steal(PyImport_Import(numpy_name.get()));
        if (!numpy || !host::numpy::record(numpy.get())) return -1;
        return 0;
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
}

PyMethodDef methods[] = {
    {"read", read, METH_O,
     "read(path) -> open3d.geometry.PointCloud\n\n"
     "The point cloud in the file at path, read as camera_api reads a capture: checked before "
     "anything reads it and after; OSError naming the file when it holds no readable point "
     "cloud. Nothing is written."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "camera_api_tools._cloud_file",
    /* m_doc */ "The capture's checked read of a point-cloud file, for the tools.",
    /* m_size */ 0,
    /* m_methods */ methods,
    /* m_slots */ slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__cloud_file(void) { return PyModuleDef_Init(&module_def); }
