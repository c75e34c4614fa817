#include "capture_file/backups.h"

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"
#include "capture_file/files.h"
#include "capture_file/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant zero([] { return PyLong_FromLong(0); });
const Constant no_follow([] { return Py_BuildValue("(s)", "follow_symlinks"); });

constexpr double kStaleSeconds = 60.0;

// Whether `entry` (an os.DirEntry) is a file of the module's own, made with
// `prefix`, last changed before `cutoff` (seconds since the epoch); if so,
// its path into *path.
bool is_stale(const Modules& m, PyObject* entry, const Constant& prefix, double cutoff, bool* stale,
              Ref* path) noexcept {
    *stale = false;
    TRY(name, host::attr(entry, host::name_name));
    Py_ssize_t size = 0;
    const char* text =
        PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    TRY_OK(text);
    if (!is_temporary_name(text, size, PyUnicode_AsUTF8(prefix.get()))) return true;
    TRY(is_file_fn, host::attr(entry, host::is_file_name));
    TRY(is_file, host::call_kw(is_file_fn.get(), no_follow, Py_False));
    const int regular = PyObject_IsTrue(is_file.get());
    if (regular < 0) return false;
    if (!regular) return true;
    TRY(entry_path, host::attr(entry, host::path_name));
    TRY(st, stat(m, entry_path.get()));
    TRY(mtime, host::attr(st.get(), host::st_mtime_name));
    const double changed = PyFloat_AsDouble(mtime.get());
    if (changed == -1.0 && PyErr_Occurred()) return false;
    *stale = changed < cutoff;
    *path = std::move(entry_path);
    return true;
}

bool remove_stale_from(const Modules& m, PyObject* folder, const Constant& prefix,
                       host::ErrorScope& keep) noexcept {
    TRY(now, host::call_method(m.time.get(), host::time_name));
    const double seconds = PyFloat_AsDouble(now.get());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    const double cutoff = seconds - kStaleSeconds;
    TRY(entries, host::call_method(m.os.get(), host::scandir_name, folder));
    TRY(iterator, Ref::steal(PyObject_GetIter(entries.get())));
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        bool stale = false;
        Ref path;
        if (is_stale(m, entry.get(), prefix, cutoff, &stale, &path) && stale) {
            Ref removed = host::call_method(m.os.get(), host::unlink_name, path.get());
        }
        keep.drop();  // one file that cannot be looked at or removed is no reason to stop
    }
    if (PyErr_Occurred()) {
        // The folder could not be read to its end: closed all the same,
        // with that error set aside.
        host::ErrorScope listing_error;
        Ref closed = host::call_method(entries.get(), host::close_name);
        return false;
    }
    TRY_DROP(host::call_method(entries.get(), host::close_name));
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
    Ref name = host::attr(entry, host::name_name);
    Ref path = host::attr(entry, host::path_name);
    if (!name || !path || !PyUnicode_Check(name.get()) || !PyUnicode_Check(path.get()))
        return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
    if (PyUnicode_Tailmatch(name.get(), backup_prefix.get(), 0, length, -1) != 1 ||
        PyUnicode_Tailmatch(name.get(), record_suffix.get(), 0, length, 1) != 1) {
        return false;
    }
    Ref kept = Ref::steal(PyUnicode_Substring(
        path.get(), 0,
        PyUnicode_GET_LENGTH(path.get()) - PyUnicode_GET_LENGTH(record_suffix.get())));
    Ref there = kept ? host::call_method(m.os_path.get(), host::isfile_name, kept.get()) : Ref();
    if (!there) return false;
    const int is_file = PyObject_IsTrue(there.get());
    if (is_file < 0) return false;
    if (!is_file) {
        TRY(st, stat(m, path.get()));
        TRY(mtime, host::attr(st.get(), host::st_mtime_name));
        const double changed = PyFloat_AsDouble(mtime.get());
        if (changed == -1.0 && PyErr_Occurred()) return false;
        if (changed < cutoff)
            Ref removed = host::call_method(m.os.get(), host::unlink_name, path.get());
        return false;
    }
    Ref captured;
    {
        OpenFile f = OpenFile::open(m, path.get(), host::read_binary_mode);
        Ref bytes = f ? read(f.get(), 1 << 16) : Ref();
        if (bytes) captured = host::call_method(m.os.get(), host::fsdecode_name, bytes.get());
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
    TRY(now, host::call_method(m.time.get(), host::time_name));
    const double seconds = PyFloat_AsDouble(now.get());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    TRY(folder, host::call_method(m.tempfile.get(), host::gettempdir_name));
    TRY(entries, host::call_method(m.os.get(), host::scandir_name, folder.get()));
    Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
    while (iterator) {
        Ref entry = Ref::steal(PyIter_Next(iterator.get()));
        if (!entry) break;
        Ref path, backup, record;
        if (!kept_backup(m, entry.get(), seconds - kStaleSeconds, &path, &backup, &record))
            continue;
        const int wanted = capture ? PyObject_RichCompareBool(path.get(), capture, Py_EQ) : 1;
        if (wanted < 0) break;
        if (!wanted) continue;
        Ref item = host::tuple(path.get(), backup.get(), record.get());
        if (!item || PyList_Append(found, item.get()) != 0) break;
    }
    // Closed whether or not the listing got to its end, that error kept.
    host::ErrorScope listing_error;
    Ref closed = host::call_method(entries.get(), host::close_name);
    return !listing_error.held();
}

}  // namespace

void remove_stale(const Modules& m, PyObject* folder, const Constant& prefix) noexcept {
    host::ErrorScope keep;
    Ref where =
        folder ? Ref::borrow(folder) : host::call_method(m.tempfile.get(), host::gettempdir_name);
    if (where) remove_stale_from(m, where.get(), prefix, keep);
    keep.drop();
}

bool KeptBytes::make(const Modules& m, PyObject* path, PyObject* extension) noexcept {
    TRY(suffix, Ref::steal(PyUnicode_Concat(extension, record_suffix.get())));
    record_ = TempFile::make(m, nullptr, backup_prefix.get(), suffix.get());
    TRY_OK(record_);
    {
        TRY(name, host::call_method(m.os.get(), host::fsencode_name, path));
        OpenFile f = OpenFile::open(m, record_.path(), host::read_write_binary_mode);
        TRY_OK(f);
        TRY_DROP(host::call_method(f.get(), host::write_name, name.get()));
        TRY_OK(flush_to_disk(m, f.get()) && f.close());
    }
    TempFile partial = TempFile::make(m, nullptr, elsewhere_prefix.get(), extension);
    TRY_OK(partial && copy_over(m, path, partial.path()));
    TRY(backup, Ref::steal(PyUnicode_Substring(record_.path(), 0,
                                               PyUnicode_GET_LENGTH(record_.path()) -
                                                   PyUnicode_GET_LENGTH(record_suffix.get()))));
    TRY_DROP(host::call_method(m.os.get(), host::replace_name, partial.path(), backup.get()));
    partial.commit();
    backup_ = TempFile::adopt(m, std::move(backup));
    return true;
}

void KeptBytes::keep() noexcept {
    backup_.commit();
    record_.commit();
}

bool warn_of_kept_backups(const Modules& m, PyObject* file_path) noexcept {
    Ref capture;
    if (file_path) {
        TRY(real, host::call_method(m.os_path.get(), host::realpath_name, file_path));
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
        if (PyErr_WarnFormat(
                PyExc_RuntimeWarning, 1,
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

}  // namespace capture_file
