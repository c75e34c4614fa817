#include "pcd/native_route.h"

#include <cstring>
#include <string>

#include "host/buffer.h"
#include "host/call.h"
#include "host/error.h"
#include "host/gil.h"
#include "host/numpy.h"
#include "kernels/pcd_header.h"
#include "kernels/pcd_reader.h"
#include "kernels/pcd_writer.h"

namespace pcd {
namespace {

using host::Constant;
using host::Ref;

const Constant fspath_name("fspath");
const Constant os_name("os");
const Constant io_name("io");
const Constant open_name("open");
const Constant read_name("read");
const Constant write_name("write");
const Constant close_name("close");
const Constant read_binary("rb");
const Constant write_binary("wb");
const Constant geometry_name("geometry");
const Constant point_cloud_name("PointCloud");
const Constant utility_name("utility");
const Constant vector3d_vector_name("Vector3dVector");
const Constant points_name("points");
const Constant normals_name("normals");
const Constant colors_name("colors");
const Constant types_name("types");
const Constant namespace_name("SimpleNamespace");
const Constant io_keyword([] { return Py_BuildValue("(s)", "io"); });
const Constant write_point_cloud_keyword([] { return Py_BuildValue("(s)", "write_point_cloud"); });

// Decoding and encoding take longer than releasing and taking back the GIL
// from about this many points on.
constexpr std::uint64_t kReleaseGilFrom = 1 << 14;

// Whether os.fspath(file_path) ends in ".pcd" in any case, the name by
// which Open3D picks its PCD reader. False with an exception only for one
// that must not be hidden.
bool named_pcd(const Modules& m, PyObject* file_path, bool* pcd) noexcept {
    *pcd = false;
    Ref name = host::call_method(m.os.get(), fspath_name, file_path);
    if (!name) return false;
    const char* text = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(name.get())) {
        text = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (!text) return false;
    } else if (PyBytes_Check(name.get())) {
        text = PyBytes_AS_STRING(name.get());
        size = PyBytes_GET_SIZE(name.get());
    }
    if (!text || size < 4) return true;
    const char* ext = text + size - 4;
    *pcd = ext[0] == '.' && (ext[1] | 0x20) == 'p' && (ext[2] | 0x20) == 'c' && (ext[3] | 0x20) == 'd';
    return true;
}

// The file's bytes through io, or an empty Ref.
Ref file_bytes(const Modules& m, PyObject* file_path) noexcept {
    OpenFile f = OpenFile::open(m, file_path, read_binary);
    if (!f) return Ref();
    Ref data = read(f.get(), -1);
    if (!data || !f.close()) return Ref();
    return data;
}

// The layout of a capture the route takes: a whole header that Open3D's
// reader reads right, binary or compressed data, fields the native reader
// decodes, at least one point.
bool route_layout(const char* text, std::size_t size, kernels::PcdCloudLayout* layout,
                  std::size_t* header_bytes) noexcept {
    kernels::PcdHeader header;
    kernels::PcdRefusal why;
    if (!kernels::parse_pcd_header(text, size, &header, &why)) return false;
    std::string reason;
    if (!kernels::open3d_reads_pcd(header, &reason)) return false;
    if (header.data == kernels::PcdData::ascii || header.points == 0) return false;
    if (!kernels::pcd_cloud_layout(header, layout) || !kernels::pcd_layout_supported(*layout)) {
        return false;
    }
    *header_bytes = header.header_bytes;
    return true;
}

// An OSError (the file went away, a permission) leaves the read to Open3D,
// which reports it as it does; anything else is the caller's to see.
bool leave_to_open3d() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyErr_Clear();
    return true;
}

// o3d.utility.Vector3dVector(array) set as the cloud's `name`.
bool set_vectors(PyObject* o3d, PyObject* cloud, const Constant& name, PyObject* array) noexcept {
    TRY(utility, host::attr(o3d, utility_name));
    TRY(vectors, host::call_method(utility.get(), vector3d_vector_name, array));
    return host::set_attr(cloud, name, vectors.get());
}

// A float64 (n, 3) array's memory, or nullptr.
double* rows(const host::Buffer& b) noexcept { return b ? static_cast<double*>(b.data()) : nullptr; }

}  // namespace

bool read_natively(const Modules& m, PyObject* o3d, PyObject* file_path, Ref* cloud) noexcept {
    bool pcd = false;
    if (!named_pcd(m, file_path, &pcd)) return leave_to_open3d();
    if (!pcd) return true;
    Ref data = file_bytes(m, file_path);
    if (!data) return leave_to_open3d();
    const char* text = PyBytes_AS_STRING(data.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
    kernels::PcdCloudLayout layout;
    std::size_t header_bytes = 0;
    if (!route_layout(text, size, &layout, &header_bytes)) return true;

    const auto n = static_cast<Py_ssize_t>(layout.points);
    Ref points = host::numpy::empty_float64(n, 3);
    Ref normals = layout.normal[0].present ? host::numpy::empty_float64(n, 3) : Ref();
    Ref colours = layout.colour.present ? host::numpy::empty_float64(n, 3) : Ref();
    if (!points || (layout.normal[0].present && !normals) || (layout.colour.present && !colours)) {
        return false;
    }
    host::Buffer p = host::Buffer::write(points.get());
    host::Buffer nb = normals ? host::Buffer::write(normals.get()) : host::Buffer();
    host::Buffer cb = colours ? host::Buffer::write(colours.get()) : host::Buffer();
    if (!p || (normals && !nb) || (colours && !cb)) return false;
    kernels::PcdDecode decoded = kernels::PcdDecode::ok;
    // The bytes object is immutable and held: it may be read without the GIL.
    host::run_kernel(layout.points >= kReleaseGilFrom, [&] {
        decoded = kernels::decode_pcd(layout, text + header_bytes, size - header_bytes, rows(p),
                                      rows(nb), rows(cb));
    });
    if (decoded == kernels::PcdDecode::no_memory) {
        PyErr_NoMemory();
        return false;
    }
    if (decoded != kernels::PcdDecode::ok) return true;
    data.reset();
    p = host::Buffer();
    nb = host::Buffer();
    cb = host::Buffer();
    TRY(geometry, host::attr(o3d, geometry_name));
    TRY(made, host::call_method(geometry.get(), point_cloud_name));
    TRY_OK(set_vectors(o3d, made.get(), points_name, points.get()));
    if (normals) TRY_OK(set_vectors(o3d, made.get(), normals_name, normals.get()));
    if (colours) TRY_OK(set_vectors(o3d, made.get(), colors_name, colours.get()));
    *cloud = std::move(made);
    return true;
}

namespace {

// A cloud's `name` vectors as float64 rows, when there are `count` of them
// in one block; empty otherwise (the writer then leaves them out, as
// Open3D's does for attributes that do not match the points).
host::Buffer vectors_of(PyObject* cloud, const Constant& name, std::size_t count, bool* failed) noexcept {
    Ref vectors = host::attr(cloud, name);
    if (!vectors) {
        *failed = true;
        return host::Buffer();
    }
    kernels::PointsView view;
    host::Buffer b = host::read_points(vectors.get(), &view);
    if (!b || view.count != count || view.type != kernels::Scalar::f64 || view.row_stride != 24 ||
        view.col_stride != 8) {
        return host::Buffer();
    }
    return b;
}

// write_point_cloud(filename, cloud), as Open3D's with its defaults.
PyObject* write_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "write_point_cloud() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    bool failed = false;
    TRY(points_vectors, host::attr(args[1], points_name));
    Py_ssize_t count = 0;
    TRY_OK(host::length(points_vectors.get(), &count));
    points_vectors.reset();
    if (count == 0) return PyBool_FromLong(0);  // Open3D writes no file of no points
    const auto n = static_cast<std::size_t>(count);
    host::Buffer p = vectors_of(args[1], points_name, n, &failed);
    host::Buffer nb = vectors_of(args[1], normals_name, n, &failed);
    host::Buffer cb = vectors_of(args[1], colors_name, n, &failed);
    if (failed) return nullptr;
    if (!p) {
        PyErr_SetString(PyExc_TypeError, "the cloud's points are not float64 rows of three");
        return nullptr;
    }
    kernels::CloudArrays cloud;
    cloud.points = rows(p);
    cloud.normals = rows(nb);
    cloud.colours = rows(cb);
    cloud.count = n;
    std::string header;
    try {
        header = kernels::pcd_header(cloud);
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
    const std::size_t data_bytes = n * kernels::pcd_row_bytes(cloud);
    TRY(bytes, Ref::steal(PyBytes_FromStringAndSize(
                   nullptr, static_cast<Py_ssize_t>(header.size() + data_bytes))));
    char* out = PyBytes_AS_STRING(bytes.get());
    std::memcpy(out, header.data(), header.size());
    host::run_kernel(n >= kReleaseGilFrom, [&] { kernels::pcd_data(cloud, out + header.size()); });
    p = host::Buffer();
    nb = host::Buffer();
    cb = host::Buffer();

    TRY(io, Ref::steal(PyImport_Import(io_name.get())));
    TRY(file, host::call_method(io.get(), open_name, args[0], write_binary.get()));
    Ref written = host::call_method(file.get(), write_name, bytes.get());
    Ref closed = written ? host::call_method(file.get(), close_name) : Ref();
    if (!written || !closed) {
        if (!written) {
            host::ErrorScope keep;
            Ref ignored = host::call_method(file.get(), close_name);
        }
        return nullptr;
    }
    return PyBool_FromLong(1);
}

PyMethodDef write_point_cloud_def = {
    "write_point_cloud", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(write_point_cloud)),
    METH_FASTCALL, "Writes a cloud's binary PCD file as Open3D's writer does with its defaults."};

}  // namespace

Ref native_writer() noexcept {
    TRY(fn, Ref::steal(PyCFunction_New(&write_point_cloud_def, nullptr)));
    TRY(types, Ref::steal(PyImport_Import(types_name.get())));
    TRY(make, host::attr(types.get(), namespace_name));
    TRY(io, host::call_kw(make.get(), write_point_cloud_keyword, fn.get()));
    return host::call_kw(make.get(), io_keyword, io.get());
}

}  // namespace pcd
