#include "pcd/write_back.h"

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
#include "kernels/cloud_file.h"
#include "pcd/check.h"
#include "pcd/files.h"

namespace pcd {
namespace {

using host::Constant;
using host::Ref;

const Constant fspath_name("fspath");
const Constant realpath_name("realpath");
const Constant fsdecode_name("fsdecode");
const Constant split_name("split");
const Constant splitext_name("splitext");
const Constant open_name("open");
const Constant close_name("close");
const Constant chmod_name("chmod");
const Constant replace_name("replace");
const Constant scandir_name("scandir");
const Constant gettempdir_name("gettempdir");
const Constant unlink_name("unlink");
const Constant geteuid_name("geteuid");
const Constant listxattr_name("listxattr");
const Constant o_wronly_name("O_WRONLY");
const Constant o_binary_name("O_BINARY");
const Constant write_name("write");
const Constant truncate_name("truncate");
const Constant is_file_name("is_file");
const Constant name_attr("name");
const Constant path_attr("path");
const Constant io_name("io");
const Constant write_point_cloud_name("write_point_cloud");
const Constant st_mode_name("st_mode");
const Constant st_nlink_name("st_nlink");
const Constant st_uid_name("st_uid");
const Constant st_gid_name("st_gid");
const Constant st_mtime_name("st_mtime");
const Constant time_name("time");
const Constant read_binary("rb");
const Constant read_write_binary("r+b");
const Constant beside_prefix(".camera_api-");
const Constant elsewhere_prefix("camera_api-");
const Constant backup_prefix("camera_api-backup-");
const Constant record_suffix(".capture");
const Constant fsencode_name("fsencode");
const Constant isfile_name("isfile");
const Constant seek_name("seek");
const Constant zero([] { return PyLong_FromLong(0); });
const Constant no_follow([] { return Py_BuildValue("(s)", "follow_symlinks"); });

constexpr Py_ssize_t kChunk = 1 << 20;
// What an in-place copy blanks first and writes last: more than any header
// a writer here writes, and never less than its first line.
constexpr Py_ssize_t kHead = 4096;
constexpr double kStaleSeconds = 60.0;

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
    kernels::CloudFormat format = kernels::CloudFormat::unknown;
    bool writer_takes_any_path = false;  // the native writer, through io
};

bool pair_of(PyObject* result, const char* what, PyObject** first, PyObject** second) noexcept {
    if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(result, 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(result, 1))) {
        PyErr_Format(PyExc_TypeError, "%s returned %.100s, not a pair of str", what,
                     Py_TYPE(result)->tp_name);
        return false;
    }
    *first = PyTuple_GET_ITEM(result, 0);
    *second = PyTuple_GET_ITEM(result, 1);
    return true;
}

// os.fsdecode(name), checked to be a str.
Ref decoded(const Modules& m, PyObject* name) noexcept {
    TRY(text, host::call_method(m.os.get(), fsdecode_name, name));
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "os.fsdecode gave %.100s, not str", Py_TYPE(text.get())->tp_name);
        return Ref();
    }
    return text;
}

// The extension of name (a str) and the format that Open3D's reader and
// writer pick for a file of that name.
bool extension_of(const Modules& m, PyObject* name, Ref* extension,
                  kernels::CloudFormat* format) noexcept {
    TRY(stem_ext, host::call_method(m.os_path.get(), splitext_name, name));
    PyObject *stem, *ext;
    TRY_OK(pair_of(stem_ext.get(), "os.path.splitext", &stem, &ext));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(ext, &size);
    TRY_OK(text);
    *format = kernels::format_of_extension(text, static_cast<std::size_t>(size));
    *extension = Ref::borrow(ext);
    return true;
}

bool resolve(const Modules& m, PyObject* file_path, Target* t) noexcept {
    TRY(real, host::call_method(m.os_path.get(), realpath_name, file_path));
    TRY(path, decoded(m, real.get()));
    TRY(parts, host::call_method(m.os_path.get(), split_name, path.get()));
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
    TRY(flags, host::attr(m.os.get(), o_wronly_name));
    Ref binary = host::attr(m.os.get(), o_binary_name);  // Windows only
    if (!binary) {
        PyErr_Clear();
    } else {
        flags = Ref::steal(PyNumber_Or(flags.get(), binary.get()));
        TRY_OK(flags);
    }
    TRY(fd, host::call_method(m.os.get(), open_name, t.path.get(), flags.get()));
    TRY_DROP(host::call_method(m.os.get(), close_name, fd.get()));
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
    TRY_OK(field_equals(capture_stat, st_nlink_name.get(), one.get(), &equal));
    if (!equal) return true;
    if (PyObject_HasAttr(m.os.get(), geteuid_name.get())) {
        TRY(euid, host::call_method(m.os.get(), geteuid_name));
        TRY_OK(field_equals(capture_stat, st_uid_name.get(), euid.get(), &equal));
        if (!equal) return true;
    }
    if (PyObject_HasAttr(m.os.get(), listxattr_name.get())) {
        Ref names = host::call_method(m.os.get(), listxattr_name, t.path.get());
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

// Whether `entry` (an os.DirEntry) is a file of the module's own, made with
// `prefix`, last changed before `cutoff` (seconds since the epoch); if so,
// its path into *path.
bool is_stale(const Modules& m, PyObject* entry, const Constant& prefix, double cutoff,
              bool* stale, Ref* path) noexcept {
    *stale = false;
    TRY(name, host::attr(entry, name_attr));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    TRY_OK(text);
    if (!is_temporary_name(text, size, PyUnicode_AsUTF8(prefix.get()))) return true;
    TRY(is_file_fn, host::attr(entry, is_file_name));
    TRY(is_file, host::call_kw(is_file_fn.get(), no_follow, Py_False));
    const int regular = PyObject_IsTrue(is_file.get());
    if (regular < 0) return false;
    if (!regular) return true;
    TRY(entry_path, host::attr(entry, path_attr));
    TRY(st, stat(m, entry_path.get()));
    TRY(mtime, host::attr(st.get(), st_mtime_name));
    const double changed = PyFloat_AsDouble(mtime.get());
    if (changed == -1.0 && PyErr_Occurred()) return false;
    *stale = changed < cutoff;
    *path = std::move(entry_path);
    return true;
}

bool remove_stale_from(const Modules& m, PyObject* folder, const Constant& prefix,
                       host::ErrorScope& keep) noexcept {
    TRY(now, host::call_method(m.time.get(), time_name));
    const double seconds = PyFloat_AsDouble(now.get());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    const double cutoff = seconds - kStaleSeconds;
    TRY(entries, host::call_method(m.os.get(), scandir_name, folder));
    TRY(iterator, Ref::steal(PyObject_GetIter(entries.get())));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        bool stale = false;
        Ref path;
        if (is_stale(m, entry.get(), prefix, cutoff, &stale, &path) && stale) {
            Ref removed = host::call_method(m.os.get(), unlink_name, path.get());
        }
        keep.drop();  // one file that cannot be looked at or removed is no reason to stop
    }
    if (PyErr_Occurred()) {
        // The folder could not be read to its end: closed all the same,
        // with that error set aside.
        host::ErrorScope listing_error;
        Ref closed = host::call_method(entries.get(), close_name);
        return false;
    }
    TRY_DROP(host::call_method(entries.get(), close_name));
    return true;
}

// Removes the module's own temporary files older than a minute from folder
// (nullptr: the system's temporary folder, where TempFile::make puts them
// without one): what a process killed during a write-back left. Best
// effort: nothing here may fail a capture.
void remove_stale(const Modules& m, PyObject* folder, const Constant& prefix) noexcept {
    host::ErrorScope keep;
    Ref where = folder ? Ref::borrow(folder) : host::call_method(m.tempfile.get(), gettempdir_name);
    if (where) remove_stale_from(m, where.get(), prefix, keep);
    keep.drop();
}

// Writes the cloud to tmp with the PCD (or other) writer and checks that the
// file is whole and on the disk.
bool write_checked(const Modules& m, PyObject* o3d, const Target& t, PyObject* tmp,
                   PyObject* cloud, Py_ssize_t points, PyObject* file_path) noexcept {
    Ref o3d_io = host::attr(o3d, io_name);
    Ref written;
    if (o3d_io) written = host::call_method(o3d_io.get(), write_point_cloud_name, tmp, cloud);
    if (!written) return fail(file_path, "the point-cloud writer failed");
    const int ok = PyObject_IsTrue(written.get());
    if (ok < 0) return fail(file_path, "the point-cloud writer gave no truth value");
    if (!ok) return fail(file_path, "the point-cloud writer reported failure");
    OpenFile f = OpenFile::open(m, tmp, read_write_binary);
    if (!f) return fail(file_path, "the written file could not be opened to check it");
    Ref reason;
    if (!check_whole(m, f.get(), t.format, points, &reason)) {
        return PyErr_Occurred() ? fail(file_path, "the written file could not be read back")
                                : fail(file_path, reason.get());
    }
    if (!flush_to_disk(m, f.get()) || !f.close()) {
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
        return fail(file_path, "the capture file changed while it was being converted; it is left "
                               "as it now is");
    }
    return true;
}

// Copies the file at `from` over the file at `to`, in place: written from
// its start, cut to the new size, flushed to the disk. With blank_head, the
// first kHead bytes are written as zeros first and for real last, each step
// on the disk before the next: a copy stopped part way (a kill, a power cut)
// leaves a file without a header, which no reader takes for a whole point
// cloud. *opened (when given) says whether `to` was opened for writing:
// if not, nothing was written to it.
bool copy_over(const Modules& m, PyObject* from, PyObject* to, bool blank_head = false,
               bool* opened = nullptr) noexcept {
    if (opened) *opened = false;
    OpenFile source = OpenFile::open(m, from, read_binary);
    TRY_OK(source);
    OpenFile target = OpenFile::open(m, to, read_write_binary);
    TRY_OK(target);
    if (opened) *opened = true;
    Ref head;
    if (blank_head) {
        head = read(source.get(), kHead);
        TRY_OK(head);
        TRY(blank, Ref::steal(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(head.get()))));
        std::memset(PyBytes_AS_STRING(blank.get()), 0, static_cast<std::size_t>(PyBytes_GET_SIZE(blank.get())));
        TRY_DROP(host::call_method(target.get(), write_name, blank.get()));
        TRY_OK(flush_to_disk(m, target.get()));
    }
    for (;;) {
        TRY(chunk, read(source.get(), kChunk));
        if (PyBytes_GET_SIZE(chunk.get()) == 0) break;
        TRY_DROP(host::call_method(target.get(), write_name, chunk.get()));
    }
    TRY_DROP(host::call_method(target.get(), truncate_name));
    TRY_OK(flush_to_disk(m, target.get()));
    if (blank_head) {
        TRY_DROP(host::call_method(target.get(), seek_name, zero.get()));
        TRY_DROP(host::call_method(target.get(), write_name, head.get()));
        TRY_OK(flush_to_disk(m, target.get()));
    }
    TRY_OK(target.close());
    return source.close();
}

// Puts the capture's original bytes back after a failed in-place copy,
// keeping the copy's error. A KeyboardInterrupt during it does not stop it.
bool put_back(const Modules& m, PyObject* backup, PyObject* target) noexcept {
    host::ErrorScope keep;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (copy_over(m, backup, target, true)) return true;
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        keep.drop();
        if (!interrupted) break;
    }
    return false;
}

bool give_permission_bits(const Modules& m, PyObject* capture_stat, PyObject* path) noexcept {
    TRY(mode, host::attr(capture_stat, st_mode_name));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) return false;
    TRY(permission, Ref::steal(PyLong_FromLong(bits & 07777)));
    TRY_DROP(host::call_method(m.os.get(), chmod_name, path, permission.get()));
    return true;
}

// The capture's own bytes, kept in the system's temporary folder while a
// copy runs over the capture: camera_api-backup-XXXXXXXX<ext>, beside a
// record of the capture's path under the same name plus ".capture". The
// bytes are copied under a temporary name (camera_api-XXXXXXXX<ext>, which
// the sweep of stale files removes) and renamed once whole and on the disk:
// a backup under its own name is always whole. Both go when this goes out
// of scope, the backup first, unless kept.
class KeptBytes {
public:
    bool make(const Modules& m, const Target& t) noexcept {
        TRY(suffix, Ref::steal(PyUnicode_Concat(t.extension.get(), record_suffix.get())));
        record_ = TempFile::make(m, nullptr, backup_prefix.get(), suffix.get());
        TRY_OK(record_);
        {
            TRY(name, host::call_method(m.os.get(), fsencode_name, t.path.get()));
            OpenFile f = OpenFile::open(m, record_.path(), read_write_binary);
            TRY_OK(f);
            TRY_DROP(host::call_method(f.get(), write_name, name.get()));
            TRY_OK(flush_to_disk(m, f.get()) && f.close());
        }
        TempFile partial = TempFile::make(m, nullptr, elsewhere_prefix.get(), t.extension.get());
        TRY_OK(partial && copy_over(m, t.path.get(), partial.path()));
        TRY(backup, Ref::steal(PyUnicode_Substring(record_.path(), 0,
                                                   PyUnicode_GET_LENGTH(record_.path()) -
                                                       PyUnicode_GET_LENGTH(record_suffix.get()))));
        TRY_DROP(host::call_method(m.os.get(), replace_name, partial.path(), backup.get()));
        partial.commit();
        backup_ = TempFile::adopt(m, std::move(backup));
        return true;
    }
    PyObject* path() const noexcept { return backup_.path(); }
    void keep() noexcept {
        backup_.commit();
        record_.commit();
    }

private:
    TempFile record_;  // declared first, removed last
    TempFile backup_;
};

// Whether Open3D's writer can open `path` (a str). On Windows it opens the
// file through a narrow path, which reaches it only for an ASCII path within
// MAX_PATH (a user name in Chinese in the temporary folder's path defeats
// it); elsewhere it opens any path the OS does, and the OS says which it
// does not when the temporary file is made.
bool writer_can_open(PyObject* path) noexcept {
#ifdef _WIN32
    return PyUnicode_Check(path) && PyUnicode_READY(path) == 0 && PyUnicode_IS_ASCII(path) &&
           PyUnicode_GET_LENGTH(path) < MAX_PATH;
#else
    (void)path;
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
    Ref system = host::call_method(m.tempfile.get(), gettempdir_name);
    if (!system) {
        fail(file_path, "the system's temporary folder could not be found");
        return TempFile();
    }
    Ref places[3] = {Ref::borrow(system.get()), Ref(), Ref::borrow(t.folder.get())};
#ifdef _WIN32
    places[1] = short_name(system.get());
    if (!places[1]) PyErr_Clear();
#endif
    for (const Ref& place : places) {
        if (!place || place.get() == Py_None) continue;
        const bool beside = &place == &places[2];
        TempFile tmp = TempFile::make(m, place.get(), beside ? beside_prefix.get() : elsewhere_prefix.get(),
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
        TRY_OK(write_checked(m, o3d, t, written.path(), cloud, points, file_path));
    }

    KeptBytes backup;
    if (!backup.make(m, t)) {
        return fail(file_path, "the capture's bytes could not be kept aside for the in-place copy");
    }
    TRY_OK(still_the_capture(m, t, capture_stat, file_path));

    Ref reason;
    bool opened = false;
    if (copy_over(m, written.path(), t.path.get(), true, &opened)) {
        OpenFile f = OpenFile::open(m, t.path.get(), read_binary);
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
    if (!host::call_method(m.os.get(), replace_name, tmp.path(), t.path.get())) {
        if (!PyErr_ExceptionMatches(PyExc_PermissionError)) {
            return fail(file_path, "the written file could not take the capture's place");
        }
        PyErr_Clear();
        return copy_in_place(m, o3d, t, capture_stat, cloud, points, file_path, std::move(tmp));
    }
    tmp.commit();
    return true;
}

// Whether `entry` (an os.DirEntry) is a record of kept bytes whose backup
// is there: if so, the capture's path, the backup's and the record's. A
// record left without its backup (a kill before the backup was whole, or
// after it was removed) is removed once a minute old. Best effort: what
// cannot be looked at is passed over.
bool kept_backup(const Modules& m, PyObject* entry, double cutoff, Ref* capture, Ref* backup,
                 Ref* record) noexcept {
    host::ErrorScope keep;
    Ref name = host::attr(entry, name_attr);
    Ref path = host::attr(entry, path_attr);
    if (!name || !path || !PyUnicode_Check(name.get()) || !PyUnicode_Check(path.get())) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
    if (PyUnicode_Tailmatch(name.get(), backup_prefix.get(), 0, length, -1) != 1 ||
        PyUnicode_Tailmatch(name.get(), record_suffix.get(), 0, length, 1) != 1) {
        return false;
    }
    Ref kept = Ref::steal(PyUnicode_Substring(
        path.get(), 0, PyUnicode_GET_LENGTH(path.get()) - PyUnicode_GET_LENGTH(record_suffix.get())));
    Ref there = kept ? host::call_method(m.os_path.get(), isfile_name, kept.get()) : Ref();
    if (!there) return false;
    const int is_file = PyObject_IsTrue(there.get());
    if (is_file < 0) return false;
    if (!is_file) {
        TRY(st, stat(m, path.get()));
        TRY(mtime, host::attr(st.get(), st_mtime_name));
        const double changed = PyFloat_AsDouble(mtime.get());
        if (changed == -1.0 && PyErr_Occurred()) return false;
        if (changed < cutoff) Ref removed = host::call_method(m.os.get(), unlink_name, path.get());
        return false;
    }
    Ref captured;
    {
        OpenFile f = OpenFile::open(m, path.get(), read_binary);
        Ref bytes = f ? read(f.get(), 1 << 16) : Ref();
        if (bytes) captured = host::call_method(m.os.get(), fsdecode_name, bytes.get());
    }
    if (!captured) return false;
    *capture = std::move(captured);
    *backup = std::move(kept);
    *record = std::move(path);
    return true;
}

// Appends (capture, backup, record) to `found` for each record of kept
// bytes in the system's temporary folder whose backup is there, and whose
// capture is `capture` unless that is nullptr. True, or false with the
// exception set.
bool find_kept_backups(const Modules& m, PyObject* capture, PyObject* found) noexcept {
    TRY(now, host::call_method(m.time.get(), time_name));
    const double seconds = PyFloat_AsDouble(now.get());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    TRY(folder, host::call_method(m.tempfile.get(), gettempdir_name));
    TRY(entries, host::call_method(m.os.get(), scandir_name, folder.get()));
    Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
    while (iterator) {
        Ref entry = Ref::steal(PyIter_Next(iterator.get()));
        if (!entry) break;
        Ref path, backup, record;
        if (!kept_backup(m, entry.get(), seconds - kStaleSeconds, &path, &backup, &record)) continue;
        const int wanted = capture ? PyObject_RichCompareBool(path.get(), capture, Py_EQ) : 1;
        if (wanted < 0) break;
        if (!wanted) continue;
        Ref item = host::tuple(path.get(), backup.get(), record.get());
        if (!item || PyList_Append(found, item.get()) != 0) break;
    }
    // Closed whether or not the listing got to its end, that error kept.
    host::ErrorScope listing_error;
    Ref closed = host::call_method(entries.get(), close_name);
    return !listing_error.held();
}

}  // namespace

bool warn_of_kept_backups(const Modules& m, PyObject* file_path) noexcept {
    Ref capture;
    if (file_path) {
        TRY(real, host::call_method(m.os_path.get(), realpath_name, file_path));
        capture = decoded(m, real.get());
        TRY_OK(capture);
    }
    TRY(found, Ref::steal(PyList_New(0)));
    {
        // Best effort: a folder that cannot be listed has nothing to say.
        host::ErrorScope keep;
        find_kept_backups(m, capture.get(), found.get());
        keep.drop();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(found.get(), i);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "camera_api: a process was stopped while it copied a converted point "
                             "cloud over the capture %R; the capture's bytes as captured are kept in "
                             "%R. If that capture does not read as a whole point cloud, restore it "
                             "by copying the kept file over it (shutil.copyfile(kept, capture)); then "
                             "delete the kept file and %R.",
                             PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1),
                             PyTuple_GET_ITEM(item, 2)) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

}  // namespace

Ref inspect_capture(const Modules& m, PyObject* file_path) noexcept {
    // A name (str, bytes, os.PathLike), as the reader takes: os.stat would
    // take an int for an open file descriptor.
    TRY_DROP(host::call_method(m.os.get(), fspath_name, file_path));
    Ref st = stat(m, file_path);
    if (!st) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            host::raise_os_error(PyExc_FileNotFoundError, ENOENT,
                                 "the capture library reported a point-cloud file that does not exist",
                                 file_path);
        }
        return st;
    }
    TRY(mode, host::attr(st.get(), st_mode_name));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) return Ref();
    constexpr long kFileType = 0170000, kRegular = 0100000, kFolder = 0040000;
    if ((bits & kFileType) == kFolder) {
        host::raise_os_error(PyExc_IsADirectoryError, EISDIR,
                             "the capture library reported a folder, not a point-cloud file",
                             file_path);
        return Ref();
    }
    if ((bits & kFileType) != kRegular) {
        host::raise_os_error(PyExc_OSError, EINVAL,
                             "the capture library reported a point-cloud file that is not a regular "
                             "file", file_path);
        return Ref();
    }
    return st;
}

bool check_capture_before_read(const Modules& m, PyObject* file_path,
                               std::uint64_t* points) noexcept {
    TRY(name, decoded(m, file_path));
    Ref extension;
    kernels::CloudFormat format = kernels::CloudFormat::unknown;
    TRY_OK(extension_of(m, name.get(), &extension, &format));
    Ref why;
    if (format == kernels::CloudFormat::unknown) {
        // Open3D's reader says only "unknown file extension" and gives an
        // empty cloud.
        why = Ref::steal(PyUnicode_GetLength(extension.get()) == 0
            ? PyUnicode_FromFormat("its name %R has no ending, from which the reader takes the "
                                   "format", name.get())
            : PyUnicode_FromFormat("its name ends in %R, which is no point-cloud format the reader "
                                   "knows (.pcd, .ply, .pts, .xyz, .xyzn, .xyzrgb, in any case)",
                                   extension.get()));
    } else {
        Py_ssize_t size = 0;
        const char* ext = PyUnicode_AsUTF8AndSize(extension.get(), &size);
        TRY_OK(ext);
        if (check_capture_file(m, file_path, ext, size, points, &why)) return true;
        if (PyErr_Occurred()) return false;
        TRY_OK(why);
        why = Ref::steal(PyUnicode_FromFormat("it is %U", why.get()));
    }
    TRY_OK(why);
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "the capture holds no readable point cloud: %U; it is left as it was", why.get()));
    TRY_OK(text);
    return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
}

bool check_capture_read(const Modules& m, PyObject* file_path, Py_ssize_t points,
                        std::uint64_t declared) noexcept {
    if (static_cast<std::uint64_t>(points) != declared) {
        // Open3D's reader says only "Read ... failed" and keeps what it had.
        Ref text = Ref::steal(PyUnicode_FromFormat(
            "the capture holds no readable point cloud: the reader gave %zd points where the file "
            "holds %llu (its read failed); it is left as it was",
            points, static_cast<unsigned long long>(declared)));
        TRY_OK(text);
        return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
    }
    if (points != 0) return true;
    Head head;
    if (read_head(m, file_path, &head) && head.declares_no_points) return true;
    return host::raise_os_error(PyExc_OSError, EIO,
                                "the capture holds no readable point cloud: the reader found no "
                                "points in it, and it declares none in no header it can have",
                                file_path);
}

bool write_back(const Modules& m, PyObject* o3d, PyObject* file_path, PyObject* capture_stat,
                PyObject* cloud, Py_ssize_t points, bool writer_takes_any_path) noexcept {
    Target t;
    TRY_OK(resolve(m, file_path, &t));
    t.writer_takes_any_path = writer_takes_any_path;
    if (!may_write(m, t)) return fail(file_path, "this process may not write the capture file");

    remove_stale(m, t.folder.get(), beside_prefix);
    bool survives = false;
    TRY_OK(identity_survives_replace(m, t, capture_stat, &survives));
    if (survives) {
        TempFile tmp = TempFile::make(m, t.folder.get(), beside_prefix.get(), t.extension.get());
        if (tmp) {
            // A folder that gives new files another group (set-group-ID)
            // would change the capture's group too.
            Ref tmp_stat = stat(m, tmp.path());
            bool same_group = false;
            if (!tmp_stat || !same_field(capture_stat, tmp_stat.get(), st_gid_name.get(), &same_group)) {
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

}  // namespace pcd
