#include "capture_file/write_back.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"
#include "formats/cloud_file.h"
#include "capture_file/backups.h"
#include "capture_file/check.h"
#include "capture_file/files.h"
#include "capture_file/names.h"
#include "capture_file/native_route.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant zero([] { return PyLong_FromLong(0); });
const Constant no_follow([] { return Py_BuildValue("(s)", "follow_symlinks"); });

// Sets OSError(EIO, "could not write the converted point cloud back
// (<reason>); the capture file is unchanged", file_path), with the current
// exception, if any, as its cause. An exception that is not an error
// (KeyboardInterrupt, SystemExit) stays as it is. Returns false.
bool fail(PyObject* file_path, PyObject* reason) noexcept {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    if (!reason) return false;  // making it failed: that error stands
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "could not write the converted point cloud back (%U); the capture file is unchanged",
        reason));
    return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
}

bool fail(PyObject* file_path, const char* reason) noexcept {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    Ref text = Ref::steal(PyUnicode_FromString(reason));
    return fail(file_path, text.get());
}

// The file the capture's name leads to (through links, so that they stay),
// as a str, with its folder; and the extension of the capture's own name,
// from which the writer takes the format, as the reader did.
struct Target {
    Ref path;
    Ref folder;  // never "": the real path is absolute
    Ref extension;
    formats::CloudFormat format = formats::CloudFormat::unknown;
    bool writer_takes_any_path = false;  // the native writer, through io
};

bool resolve(const Modules& m, PyObject* file_path, PyObject* real_path, Target* t) noexcept {
    TRY(real, real_path ? Ref::borrow(real_path) : capture_file::real_path(m, file_path));
    TRY(path, decoded(m, real.get()));
    TRY(parts, split(m, path.get()));
    PyObject *folder, *name;
    TRY_OK(pair_of(parts.get(), "os.path.split", &folder, &name));
    TRY(given, decoded(m, file_path));
    TRY_OK(extension_of(m, given.get(), &t->extension, &t->format));
    t->path = std::move(path);
    t->folder = Ref::borrow(folder);
    return true;
}

// Opens the capture for writing, without changing it: an in-place write
// needs that right, and a replace must not take what it could not have.
bool may_write(const Modules& m, const Target& t) noexcept {
    static const Constant* const write_flags[] = {&host::O_WRONLY_name,
                                                  &host::O_BINARY_name};  // O_BINARY: Windows only
    long bits = 0;
    TRY_OK(os_flags(m, write_flags, sizeof write_flags / sizeof write_flags[0], &bits));
    TRY(flags, Ref::steal(PyLong_FromLong(bits)));
    TRY(fd, host::call_method(m.os.get(), host::open_name, t.path.get(), flags.get()));
    TRY_DROP(host::call_method(m.os.get(), host::close_name, fd.get()));
    return true;
}

// Whether replacing the capture keeps what makes it the same file to its
// users: one link (a replace would split hard links), this process's user as
// its owner (a replace would take it over), no extended attributes (a
// replace drops them). The group is checked once the temporary file exists.
bool identity_survives_replace(const Modules& m, const Target& t, PyObject* capture_stat,
                               bool* survives) noexcept {
    *survives = false;
#ifdef _WIN32
    // A replace there drops the capture's ACL, attributes and alternate data
    // streams, and its owner, none of which os.stat shows: always in place.
    (void)m, (void)t, (void)capture_stat;
    return true;
#endif
    TRY(one, Ref::steal(PyLong_FromLong(1)));
    bool equal = false;
    TRY_OK(field_equals(capture_stat, host::st_nlink_name.get(), one.get(), &equal));
    if (!equal) return true;
    if (PyObject_HasAttr(m.os.get(), host::geteuid_name.get())) {
        TRY(euid, host::call_method(m.os.get(), host::geteuid_name));
        TRY_OK(field_equals(capture_stat, host::st_uid_name.get(), euid.get(), &equal));
        if (!equal) return true;
    }
    if (PyObject_HasAttr(m.os.get(), host::listxattr_name.get())) {
        Ref names = host::call_method(m.os.get(), host::listxattr_name, t.path.get());
        if (!names) {
            // A file system without extended attributes has none to lose.
            if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
            PyErr_Clear();
        } else {
            const Py_ssize_t count = PyObject_Length(names.get());
            if (count < 0) return false;
            if (count > 0) return true;
        }
    }
    *survives = true;
    return true;
}

// Whether the exception set is an OSError of a full disk (or quota).
bool out_of_space() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    long number = 0;
    {
        host::ErrorScope keep;
        Ref code = value ? Ref::steal(PyObject_GetAttrString(value, "errno")) : Ref();
        if (code && PyLong_Check(code.get())) number = PyLong_AsLong(code.get());
    }
    PyErr_Restore(type, value, traceback);
#ifdef EDQUOT
    if (number == EDQUOT) return true;
#endif
    return number == ENOSPC;
}

// Writes the cloud to tmp with the PCD (or other) writer and checks that the
// file is whole, and (`durable`) on the disk: a file that is to take the
// capture's place must be, before it does, or a crash could leave the
// capture's name on a file whose data never reached the disk.
bool write_checked(const Modules& m, PyObject* o3d, const Target& t, PyObject* tmp, PyObject* cloud,
                   Py_ssize_t points, PyObject* file_path, bool durable = true) noexcept {
    // The native writer leaves its file open: the check and the fsync go
    // through it. Open3D's writer closes its own, opened again here.
    OpenFile f;
    bool wrote = false;
    if (t.writer_takes_any_path) {
        // False only with the exception set, which is looked at below.
        (void)write_native(m, tmp, cloud, &f, &wrote);
    } else {
        Ref o3d_io = host::attr(o3d, host::io_name);
        Ref written;
        if (o3d_io) {
            written = host::call_method(o3d_io.get(), host::write_point_cloud_name, tmp, cloud);
        }
        if (written) {
            const int ok = PyObject_IsTrue(written.get());
            if (ok < 0) return fail(file_path, "the point-cloud writer gave no truth value");
            if (!ok) return fail(file_path, "the point-cloud writer reported failure");
            wrote = true;
        }
    }
    if (PyErr_Occurred()) {
        if (!out_of_space()) return fail(file_path, "the point-cloud writer failed");
        // The writer raised ENOSPC (the native one does): say what the disk
        // left of the file, with that error as the cause.
        Ref reason;
        {
            host::ErrorScope keep;
            OpenFile g = OpenFile::open(m, tmp, host::read_binary_mode);
            if (!g || check_whole(m, g.get(), t.format, points, &reason) || PyErr_Occurred()) {
                reason.reset();
            }
        }
        return reason
                   ? fail(file_path, reason.get())
                   : fail(file_path, "the point-cloud writer ran out of space; is the disk full?");
    }
    if (!wrote) return fail(file_path, "the point-cloud writer reported failure");
    if (f) {
        if (!host::call_method(f.get(), host::seek_name, zero.get())) {
            return fail(file_path, "the written file could not be read back");
        }
    } else {
        f = OpenFile::open(m, tmp, host::read_write_binary_mode);
        if (!f) return fail(file_path, "the written file could not be opened to check it");
    }
    Ref reason;
    if (!check_whole(m, f.get(), t.format, points, &reason)) {
        return PyErr_Occurred() ? fail(file_path, "the written file could not be read back")
                                : fail(file_path, reason.get());
    }
    if ((durable && !flush_to_disk(m, f.get())) || !f.close()) {
        return fail(file_path, "the written file could not be flushed to the disk");
    }
    return true;
}

bool still_the_capture(const Modules& m, const Target& t, PyObject* capture_stat,
                       PyObject* file_path) noexcept {
    Ref now = stat(m, t.path.get());
    bool same = false;
    if (!now || !same_identity(capture_stat, now.get(), &same)) {
        return fail(file_path, "the capture file could not be looked at again");
    }
    if (!same) {
        return fail(file_path,
                    "the capture file changed while it was being converted; it is left "
                    "as it now is");
    }
    return true;
}

// Puts the capture's original bytes back after a failed in-place copy,
// keeping the copy's error. A KeyboardInterrupt during it does not stop it:
// the copy checks for none, and one that a callee raises starts it again.
bool put_back(const Modules& m, PyObject* backup, PyObject* target) noexcept {
    host::ErrorScope keep;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (copy_over(m, backup, target, true, nullptr, Interrupts::later)) return true;
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        keep.drop();
        if (!interrupted) break;
    }
    return false;
}

bool give_permission_bits(const Modules& m, PyObject* capture_stat, PyObject* path) noexcept {
    TRY(mode, host::attr(capture_stat, host::st_mode_name));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) return false;
    TRY(permission, Ref::steal(PyLong_FromLong(bits & 07777)));
    TRY_DROP(host::call_method(m.os.get(), host::chmod_name, path, permission.get()));
    return true;
}

// Whether Open3D's writer may be handed `path` (a str): an ASCII path, on
// every platform, and on Windows one within MAX_PATH. On Windows it opens
// the file through a narrow path, which reaches it only for such a path (a
// user name in Chinese in the temporary folder's path defeats it; "café"
// becomes "cafe", another file); elsewhere it is handed none either, so that
// every platform takes the same route for the same names.
bool writer_can_open(PyObject* path) noexcept {
    if (!PyUnicode_Check(path) || PyUnicode_READY(path) != 0 || !PyUnicode_IS_ASCII(path)) {
        return false;
    }
#ifdef _WIN32
    return PyUnicode_GET_LENGTH(path) < MAX_PATH;
#else
    return true;
#endif
}

#ifdef _WIN32
// The short (8.3) name of an existing folder: ASCII where the volume keeps
// such names, even for a long name that is not. None where there is none.
Ref short_name(PyObject* folder) noexcept {
    wchar_t* wide = PyUnicode_AsWideCharString(folder, nullptr);
    if (!wide) return Ref();
    Ref result = Ref::borrow(Py_None);
    const DWORD size = GetShortPathNameW(wide, nullptr, 0);
    auto* buffer = size > 0 ? static_cast<wchar_t*>(PyMem_Malloc(size * sizeof(wchar_t))) : nullptr;
    if (buffer) {
        const DWORD got = GetShortPathNameW(wide, buffer, size);
        if (got > 0 && got < size) result = Ref::steal(PyUnicode_FromWideChar(buffer, got));
        PyMem_Free(buffer);
    }
    PyMem_Free(wide);
    return result;
}
#endif

// A new temporary file for the writer off the capture's own route: in the
// system's temporary folder, or its short name (Windows), or beside the
// capture, the first place that takes one at a path the writer can open.
// An empty TempFile with OSError(EIO) naming file_path when none does.
TempFile writer_file_elsewhere(const Modules& m, const Target& t, PyObject* file_path) noexcept {
    Ref system = host::call_method(m.tempfile.get(), host::gettempdir_name);
    if (!system) {
        fail(file_path, "the system's temporary folder could not be found");
        return TempFile();
    }
    Ref places[3] = {Ref::borrow(system.get()), Ref(), Ref::borrow(t.folder.get())};
#ifdef _WIN32
    places[1] = short_name(system.get());
    if (!places[1]) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return TempFile();  // an interrupt
        PyErr_Clear();
    }
#endif
    for (const Ref& place : places) {
        if (!place || place.get() == Py_None) continue;
        const bool beside = &place == &places[2];
        TempFile tmp =
            TempFile::make(m, place.get(), beside ? beside_prefix.get() : elsewhere_prefix.get(),
                           t.extension.get());
        if (tmp && (t.writer_takes_any_path || writer_can_open(tmp.path()))) return tmp;
        if (!tmp && !PyErr_ExceptionMatches(PyExc_OSError)) {
            fail(file_path, "no temporary file could be made for the converted cloud");
            return TempFile();
        }
        PyErr_Clear();  // this place takes no file, or none the writer can open: the next
    }
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "no temporary file could be made at a path the point-cloud writer can open (it opens only "
        "ASCII paths shorter than 260 characters here), neither in the system's temporary folder "
        "%R nor beside the capture",
        system.get()));
    fail(file_path, text.get());
    return TempFile();
}

// Off the replace route: the converted cloud written and checked in a
// temporary file (unless `written` already holds it), then copied over the
// capture in place, its own bytes kept until the copy is checked and put
// back if it fails.
bool copy_in_place(const Modules& m, PyObject* o3d, const Target& t, PyObject* capture_stat,
                   PyObject* cloud, Py_ssize_t points, PyObject* file_path,
                   TempFile written = TempFile()) noexcept {
    remove_stale(m, nullptr, elsewhere_prefix);
    if (!written) {
        written = writer_file_elsewhere(m, t, file_path);
        TRY_OK(written);
        // Only the copy's source, read back through the system's cache and
        // removed after it; what a crash during the copy needs on the disk
        // is the capture's own bytes, kept aside below: no fsync.
        TRY_OK(write_checked(m, o3d, t, written.path(), cloud, points, file_path, false));
    }

    KeptBytes backup;
    if (!backup.make(m, t.path.get(), t.extension.get())) {
        return fail(file_path, "the capture's bytes could not be kept aside for the in-place copy");
    }
    TRY_OK(still_the_capture(m, t, capture_stat, file_path));

    Ref reason;
    bool opened = false;
    if (copy_over(m, written.path(), t.path.get(), true, &opened)) {
        OpenFile f = OpenFile::open(m, t.path.get(), host::read_binary_mode);
        if (f && check_whole(m, f.get(), t.format, points, &reason) && f.close()) return true;
    }
    // Not opened for writing (a file system turned read-only, a file held
    // by another program): nothing was written, nothing to put back.
    if (!opened) return fail(file_path, "the capture could not be opened for writing");
    if (!put_back(m, backup.path(), t.path.get())) {
        // %R runs repr(), which must not run with the copy's error set.
        Ref text;
        {
            host::ErrorScope keep;
            text = Ref::steal(PyUnicode_FromFormat(
                "could not write the converted point cloud back, nor put the capture back as it "
                "was: its original bytes are kept in %R",
                backup.path()));
        }
        backup.keep();
        if (!text && !PyErr_Occurred()) PyErr_NoMemory();
        return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
    }
    if (!PyErr_Occurred() && reason) return fail(file_path, reason.get());
    return fail(file_path, "the converted cloud could not be copied over the capture");
}

// The capture's folder takes the temporary file and the capture's identity
// survives: written and checked beside it, then put in its place in one
// step. A replace refused (a file system's rule, a program holding the
// capture) falls back to the in-place copy, from the same checked file.
bool replace_in_one_step(const Modules& m, PyObject* o3d, const Target& t, TempFile tmp,
                         PyObject* capture_stat, PyObject* cloud, Py_ssize_t points,
                         PyObject* file_path) noexcept {
    TRY_OK(write_checked(m, o3d, t, tmp.path(), cloud, points, file_path));
    if (!give_permission_bits(m, capture_stat, tmp.path())) {
        return fail(file_path, "the written file could not be given the capture's permission bits");
    }
    TRY_OK(still_the_capture(m, t, capture_stat, file_path));
    if (!host::call_method(m.os.get(), host::replace_name, tmp.path(), t.path.get())) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) {
            return fail(file_path, "the written file could not take the capture's place");
        }
        PyErr_Clear();
        return copy_in_place(m, o3d, t, capture_stat, cloud, points, file_path, std::move(tmp));
    }
    tmp.commit();
    return true;
}

}  // namespace

bool write_back(const Modules& m, PyObject* o3d, PyObject* file_path, PyObject* capture_stat,
                PyObject* cloud, Py_ssize_t points, bool writer_takes_any_path,
                PyObject* real_path) noexcept {
    Target t;
    TRY_OK(resolve(m, file_path, real_path, &t));
    t.writer_takes_any_path = writer_takes_any_path;
    if (!may_write(m, t)) return fail(file_path, "this process may not write the capture file");

    remove_stale(m, t.folder.get(), beside_prefix);
    bool survives = false;
    TRY_OK(identity_survives_replace(m, t, capture_stat, &survives));
    if (survives) {
        TempFile tmp = TempFile::make(m, t.folder.get(), beside_prefix.get(), t.extension.get());
        // Open3D's writer is handed no name outside ASCII: such a folder
        // takes the in-place copy, from a temporary file elsewhere.
        if (tmp && !t.writer_takes_any_path && !writer_can_open(tmp.path())) {
            tmp = TempFile();
        } else if (tmp) {
            // A folder that gives new files another group (set-group-ID)
            // would change the capture's group too.
            Ref tmp_stat = stat(m, tmp.path());
            bool same_group = false;
            if (!tmp_stat ||
                !same_field(capture_stat, tmp_stat.get(), host::st_gid_name.get(), &same_group)) {
                return fail(file_path, "the temporary file could not be looked at");
            }
            if (same_group) {
                return replace_in_one_step(m, o3d, t, std::move(tmp), capture_stat, cloud, points,
                                           file_path);
            }
        } else if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return fail(file_path, "no temporary file could be made beside the capture");
        }
        // The folder takes no new file (or not this one): copy in place.
        PyErr_Clear();
    }
    return copy_in_place(m, o3d, t, capture_stat, cloud, points, file_path);
}

}  // namespace capture_file
