#include "capture_file/backups.h"

#include <cstdio>
#include <cstring>

#include <frameobject.h>

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"
#include "capture_file/files.h"
#include "capture_file/lock.h"
#include "capture_file/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant no_follow([] { return Py_BuildValue("(s)", "follow_symlinks"); });
const Constant lexists_name("lexists");
const Constant partial_suffix(".partial");
const Constant owner_writable([] { return PyLong_FromLong(0600); });
// A new file: made here, never opened if it is there, no link followed,
// not inherited, binary on Windows.
const Constant* const create_flags[] = {&host::O_RDWR_name,      &host::O_CREAT_name,
                                        &host::O_EXCL_name,      &host::O_NOFOLLOW_name,
                                        &host::O_NOINHERIT_name, &host::O_BINARY_name};

constexpr double kStaleSeconds = 60.0;
// Kept bytes of one capture at once: one a copy, the rest left by kills.
constexpr int kSlots = 8;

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

// The record of kept bytes at `record` (its backup at `backup`), looked at:
// appended to `found` as (capture, backup, record) when its backup is there
// and the lock it names is free. A record without its backup (a kill before
// the backup was whole, or after it was removed) is removed, with the
// partial copy beside it, once its lock is free; while the lock is held a
// copy may still be making it, however long that takes. Best effort: what
// cannot be looked at is passed over (an interrupt is raised again later).
void look_at_record(const Modules& m, PyObject* record, PyObject* backup,
                    PyObject* found) noexcept {
    host::ErrorScope keep;
    Ref text;
    {
        OpenFile f = OpenFile::open(m, record, host::read_binary_mode);
        if (f) text = read(f.get(), 1 << 16);
    }
    if (!text) return;
    // The capture's path, then (since the records name their lock) a NUL
    // and the lock's key. A record without a key has no lock to ask: its
    // copier is taken to be gone.
    const char* data = PyBytes_AS_STRING(text.get());
    const Py_ssize_t size = PyBytes_GET_SIZE(text.get());
    const char* nul =
        static_cast<const char*>(std::memchr(data, 0, static_cast<std::size_t>(size)));
    const Py_ssize_t path_size = nul ? nul - data : size;
    bool held = false;
    if (nul && size - path_size - 1 == 16) {
        char key[17];
        std::memcpy(key, nul + 1, 16);
        key[16] = 0;
        if (!lock_is_held(m, key, &held)) return;
    }
    if (held) return;
    Ref there = host::call_method(m.os_path.get(), lexists_name, backup);
    const int is_there = there ? PyObject_IsTrue(there.get()) : -1;
    if (is_there < 0) return;
    if (!is_there) {
        Ref partial = Ref::steal(PyUnicode_Concat(backup, partial_suffix.get()));
        if (partial) Ref removed = host::call_method(m.os.get(), host::unlink_name, partial.get());
        keep.drop();
        Ref removed = host::call_method(m.os.get(), host::unlink_name, record);
        return;
    }
    Ref path_bytes = Ref::steal(PyBytes_FromStringAndSize(data, path_size));
    Ref capture =
        path_bytes ? host::call_method(m.os.get(), host::fsdecode_name, path_bytes.get()) : Ref();
    if (!capture) return;
    Ref item = host::tuple(capture.get(), backup, record);
    if (item) PyList_Append(found, item.get());
}

// Every record of kept bytes in the system's temporary folder, looked at:
// one listing, for the import.
bool look_at_every_record(const Modules& m, PyObject* found) noexcept {
    TRY(folder, host::call_method(m.tempfile.get(), host::gettempdir_name));
    TRY(entries, host::call_method(m.os.get(), host::scandir_name, folder.get()));
    Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
    while (iterator) {
        Ref entry = Ref::steal(PyIter_Next(iterator.get()));
        if (!entry) break;
        Ref name = host::attr(entry.get(), host::name_name);
        Ref path = name ? host::attr(entry.get(), host::path_name) : Ref();
        if (!path || !PyUnicode_Check(name.get()) || !PyUnicode_Check(path.get())) break;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
        if (PyUnicode_Tailmatch(name.get(), backup_prefix.get(), 0, length, -1) != 1 ||
            PyUnicode_Tailmatch(name.get(), record_suffix.get(), 0, length, 1) != 1) {
            continue;
        }
        Ref backup = Ref::steal(PyUnicode_Substring(
            path.get(), 0,
            PyUnicode_GET_LENGTH(path.get()) - PyUnicode_GET_LENGTH(record_suffix.get())));
        if (!backup) break;
        look_at_record(m, path.get(), backup.get(), found);
    }
    // Closed whether or not the listing got to its end, that error kept.
    host::ErrorScope listing_error;
    Ref closed = host::call_method(entries.get(), host::close_name);
    return !listing_error.held();
}

// The path of the kept bytes of the capture of identity `key` (16 hex
// digits) in slot n, in folder: camera_api-backup-<key>[-n]<extension>.
Ref slot_path(const Modules& m, PyObject* folder, const char* key, int n,
              PyObject* extension) noexcept {
    char stem[48];
    if (n == 0) {
        std::snprintf(stem, sizeof stem, "%s", key);
    } else {
        std::snprintf(stem, sizeof stem, "%s-%d", key, n);
    }
    TRY(leaf, Ref::steal(PyUnicode_FromFormat("%U%s%U", backup_prefix.get(), stem, extension)));
    return join(m, folder, leaf.get());
}

// The key of the capture at path (`resolved`: a real path): the hash of its
// name's identity, as its lock's.
bool capture_key(const Modules& m, PyObject* path, char key[17], bool resolved = false) noexcept {
    Identity id;
    TRY_OK(identity_of(m, path, &id, resolved, false));
    hex_of(id.name, key);
    return true;
}

// The records of kept bytes of the capture at file_path (real_path: its
// real path, or nullptr), looked at: one look-up a slot in use and one
// more, whatever else the folder holds.
bool look_at_records_of(const Modules& m, PyObject* file_path, PyObject* real_path,
                        PyObject* found) noexcept {
    char key[17];
    TRY_OK(real_path ? capture_key(m, real_path, key, true) : capture_key(m, file_path, key));
    TRY(given, decoded(m, file_path));
    Ref extension;
    formats::CloudFormat format = formats::CloudFormat::unknown;
    TRY_OK(extension_of(m, given.get(), &extension, &format));
    TRY(folder, host::call_method(m.tempfile.get(), host::gettempdir_name));
    for (int n = 0; n < kSlots; ++n) {
        TRY(backup, slot_path(m, folder.get(), key, n, extension.get()));
        TRY(record, Ref::steal(PyUnicode_Concat(backup.get(), record_suffix.get())));
        TRY(there, host::call_method(m.os_path.get(), lexists_name, record.get()));
        const int is_there = PyObject_IsTrue(there.get());
        if (is_there < 0) return false;
        // Slots are taken lowest first: up to the first free one. (One kept
        // above a slot freed since is warned of at the next import.)
        if (!is_there) break;
        look_at_record(m, record.get(), backup.get(), found);
    }
    return true;
}

// The stack level at which a warning points at the code that called into
// the module: past the import machinery's frames when it is importing it.
int caller_level() noexcept {
    int level = 1;
    PyFrameObject* frame = PyEval_GetFrame();
    Ref held = frame ? Ref::borrow(reinterpret_cast<PyObject*>(frame)) : Ref();
    while (frame) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        Ref file = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_filename")) : Ref();
        const char* name =
            file && PyUnicode_Check(file.get()) ? PyUnicode_AsUTF8(file.get()) : nullptr;
        if (!name) {
            PyErr_Clear();
            break;
        }
        if (!(std::strstr(name, "importlib") && std::strstr(name, "_bootstrap"))) break;
        ++level;
        held = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        frame = reinterpret_cast<PyFrameObject*>(held.get());
    }
    return level;
}

}  // namespace

void remove_stale(const Modules& m, PyObject* folder, const Constant& prefix) noexcept {
    // The folders (with the prefix) swept in this process: each once, as a
    // listing costs as much as the folder holds.
    static PyObject* swept = nullptr;
    host::ErrorScope keep;
    if (!swept) swept = PySet_New(nullptr);
    Ref where =
        folder ? Ref::borrow(folder) : host::call_method(m.tempfile.get(), host::gettempdir_name);
    Ref place = where ? host::tuple(where.get(), prefix.get()) : Ref();
    const int seen = place && swept ? PySet_Contains(swept, place.get()) : -1;
    if (seen == 0 && PySet_Add(swept, place.get()) == 0)
        remove_stale_from(m, where.get(), prefix, keep);
    keep.drop();
}

bool KeptBytes::make(const Modules& m, PyObject* path, PyObject* extension) noexcept {
    char key[17];
    TRY_OK(capture_key(m, path, key, true));  // the write-back's real path
    TRY(folder, host::call_method(m.tempfile.get(), host::gettempdir_name));
    TRY(flags, Ref::steal(PyLong_FromLong(0)));
    {
        long bits = 0;
        TRY_OK(os_flags(m, create_flags, sizeof create_flags / sizeof create_flags[0], &bits));
        flags = Ref::steal(PyLong_FromLong(bits));
        TRY_OK(flags);
    }
    // The first slot of this capture's whose record and backup are both
    // free, claimed by making its record: an earlier capture's kept bytes
    // are never written over.
    Ref backup;
    for (int n = 0; n < kSlots && !record_; ++n) {
        TRY(candidate, slot_path(m, folder.get(), key, n, extension));
        TRY(taken, host::call_method(m.os_path.get(), lexists_name, candidate.get()));
        const int is_taken = PyObject_IsTrue(taken.get());
        if (is_taken < 0) return false;
        if (is_taken) continue;
        TRY(record, Ref::steal(PyUnicode_Concat(candidate.get(), record_suffix.get())));
        Ref fd = host::call_method(m.os.get(), host::open_name, record.get(), flags.get(),
                                   owner_writable.get());
        if (!fd) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
            PyErr_Clear();
            continue;
        }
        record_ = TempFile::adopt(m, std::move(record));
        TRY_DROP(host::call_method(m.os.get(), host::close_name, fd.get()));
        backup = std::move(candidate);
    }
    if (!record_) {
        PyErr_Format(PyExc_FileExistsError,
                     "the capture's bytes are still kept from %d earlier copies in %R; restore or "
                     "delete them",
                     kSlots, folder.get());
        return false;
    }
    {
        TRY(name, host::call_method(m.os.get(), host::fsencode_name, path));
        const char* held = lock_held_here();
        char lock[18] = {0};  // a NUL, then the key
        if (held) std::snprintf(lock + 1, sizeof lock - 1, "%s", held);
        TRY(tail, Ref::steal(PyBytes_FromStringAndSize(
                      lock, 1 + static_cast<Py_ssize_t>(std::strlen(lock + 1)))));
        TRY(text, Ref::steal(PyNumber_Add(name.get(), tail.get())));
        OpenFile f = OpenFile::open(m, record_.path(), host::read_write_binary_mode);
        TRY_OK(f);
        TRY_DROP(host::call_method(f.get(), host::write_name, text.get()));
        TRY_OK(flush_to_disk(m, f.get()) && f.close());
    }
    // The partial copy: under the slot's name (the record claims it, so one
    // there is a killed copy's), never swept by age.
    TRY(partial_path, Ref::steal(PyUnicode_Concat(backup.get(), partial_suffix.get())));
    Ref left = host::call_method(m.os.get(), host::unlink_name, partial_path.get());
    if (!left) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
        PyErr_Clear();
    }
    TRY(fd, host::call_method(m.os.get(), host::open_name, partial_path.get(), flags.get(),
                              owner_writable.get()));
    TempFile partial = TempFile::adopt(m, std::move(partial_path));
    TRY_DROP(host::call_method(m.os.get(), host::close_name, fd.get()));
    TRY_OK(copy_over(m, path, partial.path()));
    TRY_DROP(host::call_method(m.os.get(), host::replace_name, partial.path(), backup.get()));
    partial.commit();
    backup_ = TempFile::adopt(m, std::move(backup));
    return true;
}

void KeptBytes::keep() noexcept {
    backup_.commit();
    record_.commit();
}

bool warn_of_kept_backups(const Modules& m, PyObject* file_path, PyObject* real_path) noexcept {
    TRY(found, Ref::steal(PyList_New(0)));
    {
        // Best effort: a folder that cannot be listed has nothing to say.
        host::ErrorScope keep;
        if (file_path) {
            look_at_records_of(m, file_path, real_path, found.get());
        } else {
            look_at_every_record(m, found.get());
        }
        keep.drop();
    }
    const int level = PyList_GET_SIZE(found.get()) > 0 ? caller_level() : 1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(found.get(), i);
        if (PyErr_WarnFormat(
                PyExc_RuntimeWarning, level,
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
