#include "camera/write_back.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kernels/pcd_header.h"
#include "host/call.h"

namespace camera {
namespace write_back {
namespace {

using host::Constant;
using host::Ref;

const Constant os_name("os");
const Constant tempfile_name("tempfile");
const Constant path_attr("path");
const Constant stat_fn("stat");
const Constant realpath_fn("realpath");
const Constant fsdecode_fn("fsdecode");
const Constant split_fn("split");
const Constant splitext_fn("splitext");
const Constant mkstemp_fn("mkstemp");
const Constant close_fn("close");
const Constant chmod_fn("chmod");
const Constant replace_fn("replace");
const Constant unlink_fn("unlink");
const Constant fsync_fn("fsync");
const Constant fstat_fn("fstat");
const Constant fileno_fn("fileno");
const Constant read_fn("read");
const Constant seek_fn("seek");
const Constant st_mode("st_mode");
const Constant st_size("st_size");
const Constant io("io");  // o3d.io, and the io module
const Constant open_fn_name("open");
const Constant write_point_cloud("write_point_cloud");
const Constant points_attr("points");
const Constant update_mode("r+b");
const Constant mkstemp_keywords([] { return Py_BuildValue("(sss)", "suffix", "prefix", "dir"); });
// The writer's own header is a few hundred bytes; other PCD writers' are
// still far below this.
constexpr long kHeaderReadLimit = 64 * 1024;
constexpr long kChunk = 1 << 20;

Ref import(const Constant& name) noexcept { return Ref::steal(PyImport_Import(name.get())); }

// OSError(EIO, "could not write the converted point cloud back (<reason>);
// the capture file is unchanged", file_path), set as the current exception.
// The writer does not say why it failed, so the error number is the generic
// I/O one.
void write_failed(PyObject* file_path, PyObject* reason) noexcept {
    if (!reason) return;
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "could not write the converted point cloud back (%U); the capture file is unchanged",
        reason));
    Ref args = text ? Ref::steal(Py_BuildValue("(iOO)", EIO, text.get(), file_path)) : Ref();
    if (args) PyErr_SetObject(PyExc_OSError, args.get());
}

void write_failed(PyObject* file_path, const char* reason) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(reason));
    write_failed(file_path, text.get());
}

// Reads the whole rest of file f and counts its line ends.
bool count_lines(PyObject* f, std::uint64_t* lines) noexcept {
    Ref chunk_size = Ref::steal(PyLong_FromLong(kChunk));
    if (!chunk_size) return false;
    *lines = 0;
    for (;;) {
        Ref chunk = host::call_method(f, read_fn, chunk_size.get());
        if (!chunk) return false;
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(chunk.get(), &data, &n) < 0) return false;
        if (n == 0) return true;
        for (Py_ssize_t i = 0; i < n; ++i) *lines += data[i] == '\n';
    }
}

// Checks that the file written to tmp holds all `expected_points` points that
// its header announces. Returns 0, or -1 with OSError (or the I/O error) set.
int check_complete(PyObject* os, PyObject* tmp, PyObject* file_path,
                   Py_ssize_t expected_points) noexcept {
    Ref io_module = import(io);
    Ref open_fn = io_module ? host::attr(io_module.get(), open_fn_name) : Ref();
    if (!open_fn) return -1;
    Ref f = host::call(open_fn.get(), tmp, update_mode.get());
    if (!f) return -1;
    int result = -1;
    do {
        Ref limit = Ref::steal(PyLong_FromLong(kHeaderReadLimit));
        Ref head = limit ? host::call_method(f.get(), read_fn, limit.get()) : Ref();
        if (!head) break;
        char* text = nullptr;
        Py_ssize_t head_size = 0;
        if (PyBytes_AsStringAndSize(head.get(), &text, &head_size) < 0) break;
        kernels::PcdLayout layout;
        if (!kernels::parse_pcd_header(text, static_cast<std::size_t>(head_size), &layout)) {
            write_failed(file_path, "the written file has no complete PCD header");
            break;
        }
        if (layout.points != static_cast<std::uint64_t>(expected_points)) {
            Ref reason = Ref::steal(PyUnicode_FromFormat(
                "the written file holds %llu points, the cloud %zd",
                static_cast<unsigned long long>(layout.points), expected_points));
            write_failed(file_path, reason.get());
            break;
        }
        Ref fd = host::call_method(f.get(), fileno_fn);
        Ref st = fd ? host::call_method(os, fstat_fn, fd.get()) : Ref();
        Ref size_obj = st ? host::attr(st.get(), st_size) : Ref();
        if (!size_obj) break;
        const unsigned long long size = PyLong_AsUnsignedLongLong(size_obj.get());
        if (PyErr_Occurred()) break;

        std::uint64_t needed = layout.header_bytes;
        bool complete = false;
        switch (layout.data) {
            case kernels::PcdLayout::Data::binary:
                // A header whose data size does not fit in 64 bits cannot be complete.
                if (layout.row_bytes && layout.points > (UINT64_MAX - needed) / layout.row_bytes) {
                    needed = UINT64_MAX;
                } else {
                    needed += layout.points * layout.row_bytes;
                }
                complete = size >= needed;
                break;
            case kernels::PcdLayout::Data::binary_compressed: {
                // Two little-endian uint32 after the header: compressed and
                // uncompressed size of the block that follows.
                std::uint64_t compressed = 0;
                const std::size_t at = layout.header_bytes;
                if (static_cast<std::size_t>(head_size) >= at + 8) {
                    const unsigned char* b = reinterpret_cast<const unsigned char*>(text) + at;
                    compressed = b[0] | (b[1] << 8) | (b[2] << 16) |
                                 (static_cast<std::uint64_t>(b[3]) << 24);
                    needed += 8 + compressed;
                    complete = size >= needed;
                } else {
                    needed += 8;
                }
                break;
            }
            case kernels::PcdLayout::Data::ascii: {
                Ref offset = Ref::steal(PyLong_FromSize_t(layout.header_bytes));
                if (!offset || !host::call_method(f.get(), seek_fn, offset.get())) break;
                // Every row ends in a line break, the last one too: a row
                // without one may have been cut short.
                std::uint64_t rows = 0;
                if (!count_lines(f.get(), &rows)) break;
                complete = rows >= layout.points;
                if (!complete) {
                    Ref reason = Ref::steal(PyUnicode_FromFormat(
                        "the written file was cut short: %llu of %llu rows; is the disk full?",
                        static_cast<unsigned long long>(rows),
                        static_cast<unsigned long long>(layout.points)));
                    write_failed(file_path, reason.get());
                }
                break;
            }
        }
        if (!complete) {
            if (!PyErr_Occurred()) {
                Ref reason = Ref::steal(PyUnicode_FromFormat(
                    "the written file was cut short: %llu of %llu bytes; is the disk full?", size,
                    static_cast<unsigned long long>(needed)));
                write_failed(file_path, reason.get());
            }
            break;
        }
        // On disk before it takes the capture's place.
        if (!fd || !host::call_method(os, fsync_fn, fd.get())) break;
        result = 0;
    } while (false);

    // Close in every case; a failure to close counts only when all else held.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref closed = host::call_method(f.get(), close_fn);
    if (type) {
        Py_XDECREF(closed.release());
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    return closed ? result : -1;
}

// True when result is a pair (as os.path.split, os.path.splitext and
// tempfile.mkstemp return); TypeError naming what gave it otherwise. Only a
// rebound os or tempfile can give anything else.
bool is_pair(PyObject* result, const char* what) noexcept {
    if (PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2) return true;
    PyErr_Format(PyExc_TypeError, "%s returned %.100s, not a pair", what, Py_TYPE(result)->tp_name);
    return false;
}

bool is_str(PyObject* obj, const char* what) noexcept {
    if (PyUnicode_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "%s gave %.100s, not str", what, Py_TYPE(obj)->tp_name);
    return false;
}

// Removes the temporary file, keeping whatever exception is set. Best effort:
// made writable first, since Windows refuses to remove a read-only file (it
// carries the capture's permission bits by then).
void remove_quietly(PyObject* os, PyObject* tmp) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref writable = Ref::steal(PyLong_FromLong(0600));
    if (writable) Py_XDECREF(host::call_method(os, chmod_fn, tmp, writable.get()).release());
    PyErr_Clear();
    Py_XDECREF(host::call_method(os, unlink_fn, tmp).release());
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace

Ref stat_capture(PyObject* file_path) noexcept {
    Ref os = import(os_name);
    if (!os) return os;
    Ref st = host::call_method(os.get(), stat_fn, file_path);
    if (!st && PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
        PyErr_Clear();
        Ref args = Ref::steal(Py_BuildValue(
            "(isO)", ENOENT, "the capture library reported a point-cloud file that does not exist",
            file_path));
        if (args) PyErr_SetObject(PyExc_FileNotFoundError, args.get());
    }
    return st;
}

int replace(PyObject* o3d, PyObject* file_path, PyObject* capture_stat, PyObject* cloud) noexcept {
    Ref points = host::attr(cloud, points_attr);
    if (!points) return -1;
    const Py_ssize_t n = PyObject_Length(points.get());
    if (n < 0) return -1;
    if (n == 0) return 0;

    Ref os = import(os_name);
    Ref tempfile = os ? import(tempfile_name) : Ref();
    Ref os_path = tempfile ? host::attr(os.get(), path_attr) : Ref();
    if (!os_path) return -1;

    // Beside the file itself, not beside a link to it.
    Ref real = host::call_method(os_path.get(), realpath_fn, file_path);
    Ref target = real ? host::call_method(os.get(), fsdecode_fn, real.get()) : Ref();
    if (target && !is_str(target.get(), "os.fsdecode")) return -1;
    Ref parts = target ? host::call_method(os_path.get(), split_fn, target.get()) : Ref();
    if (!parts || !is_pair(parts.get(), "os.path.split")) return -1;
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject* name = PyTuple_GET_ITEM(parts.get(), 1);
    if (!is_str(folder, "os.path.split") || !is_str(name, "os.path.split")) return -1;
    Ref stem_ext = host::call_method(os_path.get(), splitext_fn, name);
    if (!stem_ext || !is_pair(stem_ext.get(), "os.path.splitext")) return -1;
    PyObject* suffix = PyTuple_GET_ITEM(stem_ext.get(), 1);
    Ref prefix = Ref::steal(PyUnicode_FromFormat(".%U.", name));
    if (!prefix) return -1;
    Ref mkstemp = host::attr(tempfile.get(), mkstemp_fn);
    if (!mkstemp) return -1;
    // An empty folder means the current one, which mkstemp takes as None.
    PyObject* dir = PyUnicode_GET_LENGTH(folder) ? folder : Py_None;
    PyObject* mkstemp_args[] = {suffix, prefix.get(), dir};
    Ref made = Ref::steal(PyObject_Vectorcall(mkstemp.get(), mkstemp_args, 0, mkstemp_keywords.get()));
    if (!made || !is_pair(made.get(), "tempfile.mkstemp")) return -1;
    PyObject* tmp = PyTuple_GET_ITEM(made.get(), 1);
    if (!host::call_method(os.get(), close_fn, PyTuple_GET_ITEM(made.get(), 0))) {
        remove_quietly(os.get(), tmp);
        return -1;
    }

    int result = -1;
    do {
        Ref o3d_io = host::attr(o3d, io);
        Ref written = o3d_io ? host::call_method(o3d_io.get(), write_point_cloud, tmp, cloud) : Ref();
        if (!written) break;
        const int ok = PyObject_IsTrue(written.get());
        if (ok < 0) break;
        if (!ok) {
            write_failed(file_path, "the PCD writer reported failure");
            break;
        }
        if (check_complete(os.get(), tmp, file_path, n) < 0) break;

        Ref mode = host::attr(capture_stat, st_mode);
        if (!mode) break;
        const long bits = PyLong_AsLong(mode.get()) & 07777;
        if (PyErr_Occurred()) break;
        Ref permission = Ref::steal(PyLong_FromLong(bits));
        if (!permission || !host::call_method(os.get(), chmod_fn, tmp, permission.get())) break;

        Ref replaced = host::call_method(os.get(), replace_fn, tmp, target.get());
#ifdef _WIN32
        // Windows refuses to replace a file that another process holds open
        // (a viewer, a virus scanner); such holds are usually brief.
        for (int attempt = 0; !replaced && attempt < 20 &&
                              PyErr_ExceptionMatches(PyExc_PermissionError);
             ++attempt) {
            PyErr_Clear();
            Py_BEGIN_ALLOW_THREADS
            Sleep(50);
            Py_END_ALLOW_THREADS
            replaced = host::call_method(os.get(), replace_fn, tmp, target.get());
        }
#endif
        if (!replaced) break;
        result = 0;
    } while (false);

    if (result < 0) remove_quietly(os.get(), tmp);
    return result;
}

}  // namespace write_back
}  // namespace camera
