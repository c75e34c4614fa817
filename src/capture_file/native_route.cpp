#include "capture_file/native_route.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "host/buffer.h"
#include "host/call.h"
#include "host/error.h"
#include "host/gil.h"
#include "host/numpy.h"
#include "host/names.h"
#include "formats/cloud_file.h"
#include "formats/pcd_header.h"
#include "formats/pcd_reader.h"
#include "formats/pcd_writer.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant geometry_name("geometry");
const Constant PointCloud_name("PointCloud");
const Constant normals_name("normals");
const Constant colors_name("colors");
const Constant paint_uniform_color_name("paint_uniform_color");
const Constant camera_name("camera");
const Constant PinholeCameraIntrinsic_name("PinholeCameraIntrinsic");
const Constant Image_name("Image");
const Constant create_from_depth_image_name("create_from_depth_image");
const Constant cast_name("cast");
const Constant release_name("release");
const Constant float_format("f");
const Constant one_by_one_camera([] {
    return Py_BuildValue("(iidddd)", 1, 1, 1.0, 1.0, 0.0, 0.0);
});
const Constant write_read_binary_mode("w+b");
const Constant zero([] { return PyLong_FromLong(0); });

// Decoding and encoding take longer than releasing and taking back the GIL
// from about this many points on.
constexpr std::uint64_t kReleaseGilFrom = 1 << 14;

// From about this many points on, a cloud sized by create_from_depth_image
// (its points in one fresh block, faulted in once) is cheaper than a
// Vector3dVector and the setter's copy. Below it, where the C library hands
// out blocks again from what it keeps, the image, the camera and the
// parallel pass over the image cost more: measured from Python, the image
// filled there, 8 us against 3 for 100 points, 133 against 34 for 16,000,
// and 511 against 2,931 for 64,000.
constexpr std::uint64_t kSizedCloudFrom = 1 << 15;

// The head read first: Open3D's headers are a few hundred bytes, other
// writers' far below this.
constexpr Py_ssize_t kHeadBytes = 64 * 1024;
// A piece of binary data read at once: well within the cache.
constexpr std::uint64_t kPieceBytes = 1 << 20;

// What the capture's name says: the format the reader takes from its
// ending, that ending (UTF-8), and whether the name is ASCII. False with an
// exception only for one that must not be hidden.
struct Name {
    formats::CloudFormat format = formats::CloudFormat::unknown;
    std::string extension;
    bool ascii = false;
};

bool name_of(const Modules& m, PyObject* file_path, Name* out) noexcept try {
    TRY(name, decoded(m, file_path));
    Ref extension;
    TRY_OK(extension_of(m, name.get(), &extension, &out->format));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(extension.get(), &size);
    TRY_OK(text);
    out->extension.assign(text, static_cast<std::size_t>(size));
    out->ascii = PyUnicode_IS_ASCII(name.get());
    return true;
} catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
}

// The layout of a PCD capture the route takes: a whole header that Open3D's
// reader reads right, fields the native reader decodes. *incomplete: text
// ends inside the header.
// native_only: a file whose fields hold some of the normals, which no one
// else may read: its normal fields taken as fields the cloud does not take
// (it has no normals).
bool route_layout(const char* text, std::size_t size, bool native_only,
                  formats::PcdCloudLayout* layout, std::size_t* header_bytes,
                  bool* incomplete) noexcept try {
    formats::PcdHeader header;
    formats::PcdRefusal why;
    *incomplete = false;
    if (!formats::parse_pcd_header(text, size, &header, &why)) {
        *incomplete = why.incomplete;
        return false;
    }
    std::string reason;
    if (native_only) {
        if (!formats::open3d_reads_pcd_without_normals(header, &reason)) return false;
        for (formats::PcdField& f : header.fields) {
            if (f.name == "normal_x" || f.name == "normal_y" || f.name == "normal_z") {
                f.name.clear();
            }
        }
    } else if (!formats::open3d_reads_pcd(header, &reason)) {
        return false;
    }
    if (!formats::pcd_cloud_layout(header, layout) || !formats::pcd_layout_supported(*layout)) {
        return false;
    }
    *header_bytes = header.header_bytes;
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

// An OSError (the file went away, a permission) leaves the read to Open3D,
// which reports it as it does; anything else is the caller's to see.
bool leave_to_open3d() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyErr_Clear();
    return true;
}

// o3d.utility.Vector3dVector(array) set as the cloud's `name`. Each fresh
// block of a capture's size costs more in page faults than in copying, so
// each block here goes as soon as it has served, for the next to reuse.
bool set_vectors(PyObject* o3d, PyObject* cloud, const Constant& name, Ref array) noexcept {
    TRY(utility, host::attr(o3d, host::utility_name));
    TRY(vectors, host::call_method(utility.get(), host::Vector3dVector_name, array.get()));
    // The array goes before the setter copies the vectors: the copy can
    // take its memory.
    array.reset();
    return host::set_attr(cloud, name, vectors.get());
}

// The cloud's colours made by paint_uniform_color (one block of the cloud
// library's, where Vector3dVector and the setter's copy would make two),
// then filled from the decoded array. The colour painted is the array's
// first row, a float64 array of three that Open3D's argument caster takes
// as it is: a tuple it would convert through numpy, which runs the signal
// handlers, and a KeyboardInterrupt raised there the caster turns into a
// TypeError ("incompatible function arguments").
// A cloud of no points has no colours to paint.
bool paint_colours(PyObject* cloud, PyObject* array) noexcept {
    Py_ssize_t rows = 0;
    TRY_OK(host::length(array, &rows));
    if (rows == 0) return true;
    TRY(first, Ref::steal(PySequence_GetItem(array, 0)));
    TRY_DROP(host::call_method(cloud, paint_uniform_color_name, first.get()));
    first.reset();
    TRY(colours, host::attr(cloud, colors_name));
    host::Buffer to = host::Buffer::write(colours.get());
    TRY_OK(to);
    host::Buffer from = host::Buffer::write(array);
    TRY_OK(from);
    if (to.length() != from.length()) {
        PyErr_SetString(PyExc_RuntimeError, "paint_uniform_color gave no colour for each point");
        return false;
    }
    const auto bytes = static_cast<std::size_t>(from.length());
    host::run_kernel(bytes >= kReleaseGilFrom * 24,
                     [&] { std::memcpy(to.data(), from.data(), bytes); });
    return true;
}

// A float64 (n, 3) array's memory, or nullptr.
double* rows(const host::Buffer& b) noexcept {
    return b ? static_cast<double*>(b.data()) : nullptr;
}

// Asks the system to back the whole pages within [p, p + bytes) with huge
// pages: fresh memory then faults in 2 MiB at a time, not 4 KiB (where the
// system's transparent huge pages are "madvise" or "always"). Advice only,
// on a block of this call's own; nothing else of the process changes.
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t begin = (at + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (at + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// A new PointCloud of count points (count > 0), their values not yet set,
// in one block of the cloud library's. Its API has no resize, and a
// Vector3dVector and the setter's copy would make two blocks of the
// capture's size, each faulted in fresh: the one call that sizes a cloud's
// points itself is create_from_depth_image, here of a 1 x count image of
// depth 1 (every pixel a point). Empty, with no exception, where it gives
// another number of points; false only with an exception set.
bool sized_cloud(PyObject* o3d, std::uint64_t count, Ref* cloud) noexcept {
    constexpr std::uint32_t kOne = 0x3F800000u;  // 1.0f
    const auto n = static_cast<Py_ssize_t>(count);
    // An image's width is an int.
    if (count > 0x7FFFFFFFu || count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / 4)) return true;
    TRY(depth_bytes, Ref::steal(PyByteArray_FromStringAndSize(nullptr, 4 * n)));
    char* at = PyByteArray_AS_STRING(depth_bytes.get());
    advise_huge_pages(at, static_cast<std::size_t>(4 * n));
    host::run_kernel(count >= kReleaseGilFrom, [&] {
        for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(at + 4 * i, &kOne, 4);
    });
    TRY(bytes_view, Ref::steal(PyMemoryView_FromObject(depth_bytes.get())));
    TRY(shape, Ref::steal(Py_BuildValue("(nn)", Py_ssize_t{1}, n)));
    TRY(depth_view,
        host::call_method(bytes_view.get(), cast_name, float_format.get(), shape.get()));
    TRY(geometry, host::attr(o3d, geometry_name));
    TRY(image_type, host::attr(geometry.get(), Image_name));
    TRY(image, host::call(image_type.get(), depth_view.get()));
    // The image holds a copy: the bytes go now.
    Ref released = host::call_method(depth_view.get(), release_name);
    TRY_OK(released);
    Ref released_bytes = host::call_method(bytes_view.get(), release_name);
    TRY_OK(released_bytes);
    depth_view.reset();
    bytes_view.reset();
    depth_bytes.reset();
    TRY(camera_module, host::attr(o3d, camera_name));
    TRY(intrinsic_type, host::attr(camera_module.get(), PinholeCameraIntrinsic_name));
    TRY(intrinsic,
        Ref::steal(PyObject_Call(intrinsic_type.get(), one_by_one_camera.get(), nullptr)));
    TRY(point_cloud, host::attr(geometry.get(), PointCloud_name));
    TRY(made, host::call_method(point_cloud.get(), create_from_depth_image_name, image.get(),
                                intrinsic.get()));
    TRY(points, host::attr(made.get(), host::points_name));
    Py_ssize_t got = 0;
    TRY_OK(host::length(points.get(), &got));
    if (got == n) *cloud = std::move(made);
    return true;
}

// The arrays a capture is decoded into: float64 rows of three, normals and
// colours only where the file has them. The points of a large capture
// (kSizedCloudFrom) go straight into the cloud's own where it can be sized
// to them (*cloud, points_view their Vector3dVector), else into an array of
// their own.
struct Decoded {
    Ref points, normals, colours, cloud, points_view;
    host::Buffer p, n, c;
    // Every x y z decoded is NaN or a finite float32 value (see
    // formats::decode_binary_rows).
    bool points_in_float_range = false;

    bool make(const formats::PcdCloudLayout& layout, PyObject* o3d) noexcept {
        return make(layout.points, layout.normal[0].present, layout.colour.present, o3d);
    }
    bool make(std::uint64_t points_count, bool with_normals, bool with_colours,
              PyObject* o3d) noexcept {
        const auto count = static_cast<Py_ssize_t>(points_count);
        if (count > 0) {
            // A Ctrl-C before now is raised here, not inside Open3D's calls.
            TRY_OK(PyErr_CheckSignals() == 0);
            if (points_count >= kSizedCloudFrom) TRY_OK(sized_cloud(o3d, points_count, &cloud));
        }
        if (cloud) {
            points_view = host::attr(cloud.get(), host::points_name);
            TRY_OK(points_view);
            p = host::Buffer::write(points_view.get());
            TRY_OK(p);
            if (p.length() != count * 24) {
                PyErr_SetString(PyExc_RuntimeError, "the cloud's points are not float64 rows");
                return false;
            }
        } else {
            points = host::numpy::empty_float64(count, 3);
            TRY_OK(points);
            p = host::Buffer::write(points.get());
            TRY_OK(p);
        }
        if (with_normals) {
            normals = host::numpy::empty_float64(count, 3);
            TRY_OK(normals);
            n = host::Buffer::write(normals.get());
            TRY_OK(n);
        }
        if (with_colours) {
            colours = host::numpy::empty_float64(count, 3);
            TRY_OK(colours);
            c = host::Buffer::write(colours.get());
            TRY_OK(c);
        }
        return true;
    }
    // Done writing: the arrays go on alone.
    void release() noexcept {
        p = host::Buffer();
        n = host::Buffer();
        c = host::Buffer();
        points_view.reset();
    }
};

// Binary data read and decoded a piece at a time, from `from` (the part
// of the head after the header) and then the file: a capture's size in
// bytes is never held at once, and each piece is decoded while it is still
// in the cache. False with no exception where the file ends before the
// points do (Open3D then reads it, and says what it says).
bool decode_streamed(PyObject* file, const formats::PcdCloudLayout& layout, const char* from,
                     std::size_t from_size, Decoded* out) noexcept {
    const std::uint64_t row = layout.row_bytes;  // at least x y z: never 0
    const std::uint64_t total = layout.points;
    double* const points = rows(out->p);
    double* const normals = rows(out->n);
    double* const colours = rows(out->c);
    std::uint64_t done = 0;
    out->points_in_float_range = true;
    auto decode = [&](const char* data, std::uint64_t count) {
        host::run_kernel(count >= kReleaseGilFrom, [&] {
            if (!formats::decode_binary_rows(layout, data, done, count, points, normals, colours))
                out->points_in_float_range = false;
        });
        done += count;
    };
    const std::uint64_t in_head = std::min<std::uint64_t>(from_size / row, total);
    decode(from, in_head);
    if (done == total) return true;
    // A piece: a whole number of rows, about kPieceBytes. The first one
    // starts with what the head held of its first row (less than a row).
    const std::uint64_t piece_rows = std::max<std::uint64_t>(1, kPieceBytes / row);
    const auto piece = static_cast<Py_ssize_t>(piece_rows * row);
    std::size_t carry = static_cast<std::size_t>(from_size - in_head * row);
    TRY(buffer, Ref::steal(PyByteArray_FromStringAndSize(nullptr, piece)));
    char* const base = PyByteArray_AS_STRING(buffer.get());
    std::memcpy(base, from + in_head * row, carry);
    TRY(view, Ref::steal(PyMemoryView_FromObject(buffer.get())));
    while (done < total) {
        const std::uint64_t wanted_rows = std::min<std::uint64_t>(piece_rows, total - done);
        const auto wanted = static_cast<Py_ssize_t>(wanted_rows * row);
        TRY(room,
            Ref::steal(PySequence_GetSlice(view.get(), static_cast<Py_ssize_t>(carry), wanted)));
        Py_ssize_t got = 0;
        TRY_OK(read_into(file, room.get(), wanted - static_cast<Py_ssize_t>(carry), &got));
        const std::size_t held = carry + static_cast<std::size_t>(got);
        if (held < static_cast<std::size_t>(wanted)) return false;  // the file ends first
        decode(base, wanted_rows);
        carry = 0;
        TRY_OK(PyErr_CheckSignals() == 0);
    }
    return true;
}

// The cloud made from the decoded arrays, through o3d, as Open3D's reader
// makes it.
bool make_cloud(PyObject* o3d, Decoded* d, Ref* cloud) noexcept {
    d->release();
    // A Ctrl-C during the decode is raised here, not inside Open3D's calls,
    // whose argument casters drop one (paint_colours).
    TRY_OK(PyErr_CheckSignals() == 0);
    Ref made = std::move(d->cloud);
    if (!made) {
        TRY(geometry, host::attr(o3d, geometry_name));
        made = host::call_method(geometry.get(), PointCloud_name);
        TRY_OK(made);
        TRY_OK(set_vectors(o3d, made.get(), host::points_name, std::move(d->points)));
    }
    if (d->normals) TRY_OK(set_vectors(o3d, made.get(), normals_name, std::move(d->normals)));
    if (d->colours) TRY_OK(paint_colours(made.get(), d->colours.get()));
    *cloud = std::move(made);
    return true;
}

// The capture opened for reading at its start: the file the check opened,
// where it is given, else opened anew. Empty, with the exception set, on
// failure.
OpenFile open_capture(const Modules& m, PyObject* file_path, OpenFile* checked) noexcept {
    if (!checked || !*checked) return OpenFile::open(m, file_path, host::read_binary_mode);
    OpenFile f = std::move(*checked);
    if (!host::call_method(f.get(), host::seek_name, zero.get())) return OpenFile();
    return f;
}

// A PCD capture, read as read_natively says. keep_errors: a read's OSError
// is kept, naming file_path, not left to Open3D.
bool read_pcd(const Modules& m, PyObject* o3d, PyObject* file_path, bool native_only,
              bool keep_errors, Ref* cloud, OpenFile* checked, bool* in_float_range) noexcept {
    auto give_up = [&] {
        return keep_errors ? host::name_os_error(file_path) : capture_file::leave_to_open3d();
    };
    OpenFile f = open_capture(m, file_path, checked);
    if (!f) return give_up();
    Ref data = read(f.get(), kHeadBytes);
    if (!data) return give_up();
    formats::PcdCloudLayout layout;
    std::size_t header_bytes = 0;
    bool incomplete = false;
    const bool routed = route_layout(PyBytes_AS_STRING(data.get()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())),
                                     native_only, &layout, &header_bytes, &incomplete);
    if (!routed && !incomplete) return true;
    // A header longer than the head, or compressed data: the whole file at
    // once.
    const bool whole = !routed || layout.data != formats::PcdCloudLayout::Data::binary;
    if (whole) {
        Ref rest = read(f.get(), -1);
        if (!rest) return give_up();
        PyObject* joined = data.release();
        PyBytes_Concat(&joined, rest.get());
        data = Ref::steal(joined);
        TRY_OK(data);
        if (!routed && !route_layout(PyBytes_AS_STRING(data.get()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())),
                                     native_only, &layout, &header_bytes, &incomplete)) {
            return true;
        }
    }
    const char* text = PyBytes_AS_STRING(data.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));

    Decoded d;
    TRY_OK(d.make(layout, o3d));
    if (whole) {
        formats::PcdDecode decoded = formats::PcdDecode::ok;
        {
            // The bytes object is immutable and held: it may be read without
            // the GIL. The decode stops at a Ctrl-C.
            host::PausableRun run(layout.points >= kReleaseGilFrom);
            decoded = formats::decode_pcd(layout, text + header_bytes, size - header_bytes,
                                          rows(d.p), rows(d.n), rows(d.c),
                                          formats::Pause{&host::PausableRun::pause, &run});
        }
        if (decoded == formats::PcdDecode::stopped) return false;
        if (decoded == formats::PcdDecode::no_memory) {
            PyErr_NoMemory();
            return false;
        }
        if (decoded != formats::PcdDecode::ok) return true;
    } else if (!decode_streamed(f.get(), layout, text + header_bytes, size - header_bytes, &d)) {
        return !PyErr_Occurred() || give_up();
    }
    if (!f.close()) return give_up();
    data.reset();
    *in_float_range = d.points_in_float_range;
    return make_cloud(o3d, &d, cloud);
}

// A PLY capture or one without a header, read whole and decoded. The bytes
// object is immutable and held: it is decoded without the GIL.
bool read_other(const Modules& m, PyObject* o3d, PyObject* file_path, const Name& name,
                bool keep_errors, Ref* cloud, OpenFile* checked) noexcept {
    auto give_up = [&] {
        return keep_errors ? host::name_os_error(file_path) : capture_file::leave_to_open3d();
    };
    OpenFile f = open_capture(m, file_path, checked);
    if (!f) return give_up();
    Ref data = read(f.get(), -1);
    if (!data) return give_up();
    if (!f.close()) return give_up();
    const char* text = PyBytes_AS_STRING(data.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
    formats::CloudFileDecoder decoder;
    if (!decoder.start(name.extension.data(), name.extension.size(), text, size)) return true;
    Decoded d;
    TRY_OK(d.make(decoder.points(), decoder.normals(), decoder.colours(), o3d));
    bool decoded = false;
    host::run_kernel(decoder.points() >= kReleaseGilFrom / 16,
                     [&] { decoded = decoder.decode(rows(d.p), rows(d.n), rows(d.c)); });
    if (!decoded) return true;
    data.reset();
    return make_cloud(o3d, &d, cloud);
}

}  // namespace

bool read_natively(const Modules& m, PyObject* o3d, PyObject* file_path, bool native_only,
                   Ref* cloud, bool* pcd, OpenFile* checked, bool* points_in_float_range) noexcept {
    if (pcd) *pcd = false;
    if (points_in_float_range) *points_in_float_range = false;
    bool in_float_range = false;
    Name name;
    if (!name_of(m, file_path, &name)) {
        return native_only ? host::name_os_error(file_path) : capture_file::leave_to_open3d();
    }
    // A name outside ASCII is never left to Open3D's reader: a read's
    // error is kept.
    const bool keep_errors = native_only || !name.ascii;
    switch (name.format) {
        case formats::CloudFormat::pcd:
            TRY_OK(read_pcd(m, o3d, file_path, native_only, keep_errors, cloud, checked,
                            &in_float_range));
            if (pcd) *pcd = static_cast<bool>(*cloud);
            if (points_in_float_range) *points_in_float_range = *cloud && in_float_range;
            break;
        case formats::CloudFormat::ply:
        case formats::CloudFormat::xyz:
        case formats::CloudFormat::pts:
            if (!native_only) {
                TRY_OK(read_other(m, o3d, file_path, name, keep_errors, cloud, checked));
            }
            break;
        case formats::CloudFormat::unknown: break;
    }
    if (*cloud || native_only || name.ascii) return true;
    // On Windows Open3D opens a file through a narrow path, which turns a
    // name outside the code page into another (a best fit: "café" to
    // "cafe"), and so may read another file in the capture's place.
    return host::raise_os_error(
        PyExc_OSError, EIO,
        "the file holds no point cloud that the module's own reader reads, and its name is not "
        "ASCII: Open3D's reader, which may open another file for such a name, is not handed it; "
        "it is left as it was",
        file_path);
}

bool points_in_place(PyObject* o3d, PyObject* cloud, PyObject* points, Py_ssize_t count,
                     host::Buffer* to, host::Buffer* from) noexcept {
    *to = host::Buffer();
    *from = host::Buffer();
    // No points, nothing to copy (and an empty vector's memory is no
    // pointer to copy to).
    if (count == 0) return true;
    if (!host::numpy::is_plain_array(points)) return true;
    kernels::PointsView source;
    host::Buffer f = host::read_points(points, &source);
    if (!f || source.count != static_cast<std::size_t>(count) ||
        source.type != kernels::Scalar::f64 || source.row_stride != 24 || source.col_stride != 8) {
        return true;
    }
    host::Buffer t;
    TRY_OK(cloud_points(o3d, cloud, count, &t));
    if (!t) return true;
    *to = std::move(t);
    *from = std::move(f);
    return true;
}

bool cloud_points(PyObject* o3d, PyObject* cloud, Py_ssize_t count, host::Buffer* to) noexcept {
    *to = host::Buffer();
    if (count == 0) return true;
    TRY(geometry, host::attr(o3d, geometry_name));
    TRY(point_cloud, host::attr(geometry.get(), PointCloud_name));
    if (reinterpret_cast<PyObject*>(Py_TYPE(cloud)) != point_cloud.get()) return true;
    TRY(vectors, host::attr(cloud, host::points_name));
    host::Buffer t = host::Buffer::write(vectors.get());
    if (!t) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (t.length() == count * 24) *to = std::move(t);
    return true;
}

namespace {

// A cloud's `name` vectors as float64 rows, when there are `count` of them
// in one block; empty otherwise (the writer then leaves them out, as
// Open3D's does for attributes that do not match the points).
host::Buffer vectors_of(PyObject* cloud, const Constant& name, std::size_t count,
                        bool* failed) noexcept {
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

// The header, then the data encoded and written a piece at a time, each
// written while it is still in the cache: a capture's size in bytes is
// never held at once. True, or false with the exception set.
bool write_pcd(PyObject* file, const std::string& header,
               const formats::CloudArrays& cloud) noexcept {
    TRY(head, Ref::steal(PyBytes_FromStringAndSize(header.data(),
                                                   static_cast<Py_ssize_t>(header.size()))));
    TRY_DROP(host::call_method(file, host::write_name, head.get()));
    const std::size_t row = formats::pcd_row_bytes(cloud);
    const std::size_t piece_rows = std::max<std::size_t>(1, kPieceBytes / row);
    TRY(piece, Ref::steal(PyByteArray_FromStringAndSize(
                   nullptr, static_cast<Py_ssize_t>(std::min(cloud.count, piece_rows) * row))));
    for (std::size_t done = 0; done < cloud.count;) {
        formats::CloudArrays part = cloud;
        part.count = std::min(piece_rows, cloud.count - done);
        part.points += 3 * done;
        if (part.normals) part.normals += 3 * done;
        if (part.colours) part.colours += 3 * done;
        // The last piece may be shorter.
        const auto bytes = static_cast<Py_ssize_t>(part.count * row);
        if (PyByteArray_GET_SIZE(piece.get()) != bytes) {
            TRY_OK(PyByteArray_Resize(piece.get(), bytes) == 0);
        }
        char* out = PyByteArray_AS_STRING(piece.get());
        host::run_kernel(part.count >= kReleaseGilFrom, [&] { formats::pcd_data(part, out); });
        TRY_DROP(host::call_method(file, host::write_name, piece.get()));
        done += part.count;
        TRY_OK(PyErr_CheckSignals() == 0);
    }
    return true;
}

}  // namespace

bool write_native(const Modules& m, PyObject* path, PyObject* cloud, OpenFile* file,
                  bool* wrote) noexcept {
    *wrote = false;
    bool failed = false;
    TRY(points_vectors, host::attr(cloud, host::points_name));
    Py_ssize_t count = 0;
    TRY_OK(host::length(points_vectors.get(), &count));
    points_vectors.reset();
    if (count == 0) return true;  // Open3D writes no file of no points
    const auto n = static_cast<std::size_t>(count);
    host::Buffer p = vectors_of(cloud, host::points_name, n, &failed);
    host::Buffer nb = vectors_of(cloud, normals_name, n, &failed);
    host::Buffer cb = vectors_of(cloud, colors_name, n, &failed);
    if (failed) return false;
    if (!p) {
        PyErr_SetString(PyExc_TypeError, "the cloud's points are not float64 rows of three");
        return false;
    }
    formats::CloudArrays arrays;
    arrays.points = rows(p);
    arrays.normals = rows(nb);
    arrays.colours = rows(cb);
    arrays.count = n;
    std::string header;
    try {
        header = formats::pcd_header(arrays);
    } catch (...) {
        PyErr_NoMemory();
        return false;
    }
    // Opened for reading too: the check of the written file and its fsync
    // go through the same file, not a second open.
    OpenFile f = OpenFile::open(m, path, write_read_binary_mode);
    TRY_OK(f);
    // The data encoded and written a piece at a time, each piece written
    // while it is still in the cache: a capture's size in bytes is never
    // held at once.
    TRY_OK(write_pcd(f.get(), header, arrays));
    *file = std::move(f);
    *wrote = true;
    return true;
}

}  // namespace capture_file
