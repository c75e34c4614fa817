#include "capture_file/lock_place.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"

namespace capture_file {

using host::Constant;
using host::Ref;

#ifdef _WIN32

// The mutex's name in the namespace given, as wide characters.
void mutex_name(const char* scope, const char* key, wchar_t out[64]) noexcept {
    std::swprintf(out, 64, L"%hs\\camera_api-lock-%hs", scope, key);
}

// A handle to the mutex of key: the global one, or where this process may
// not make that, the session's. Open to every user (no DACL), so that
// another user's capture can wait on it too. nullptr with the exception
// set on failure; *name the name used.
void* open_mutex(const char* key, Ref* name) noexcept {
    // A descriptor with no DACL (every user may open it), filled in by hand:
    // the module imports from kernel32 alone.
    SECURITY_DESCRIPTOR descriptor = {};
    descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
    descriptor.Control = SE_DACL_PRESENT;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    for (const char* scope : {"Global", "Local"}) {
        wchar_t wide[64];
        mutex_name(scope, key, wide);
        *name = Ref::steal(PyUnicode_FromWideChar(wide, -1));
        if (!*name) return nullptr;
        HANDLE h = CreateMutexW(&attributes, FALSE, wide);
        if (h) return h;
        if (GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    PyErr_SetFromWindowsErrWithFilename(0, nullptr);
    return nullptr;
}

#else

namespace {

const Constant lstat_name("lstat");
const Constant flock_name("flock");
const Constant LOCK_EX_name("LOCK_EX");
const Constant LOCK_SH_name("LOCK_SH");
const Constant LOCK_NB_name("LOCK_NB");
const Constant fchmod_name("fchmod");
const Constant pwd_name("pwd");
const Constant getpwuid_name("getpwuid");
const Constant pw_name_name("pw_name");
// Readable by every user, writable by its owner: another user's capture
// may lock it (an advisory lock needs only an open descriptor), and no one
// else may put anything in it.
const Constant readable_by_all([] { return PyLong_FromLong(0644); });
// An existing lock file: opened for reading and writing (a lock over NFS
// needs the writing), never through a link, never inherited.
const Constant* const open_flags[] = {&host::O_RDWR_name, &host::O_NOFOLLOW_name,
                                      &host::O_NOINHERIT_name};
// None there: made, never over one that appeared meanwhile.
const Constant* const create_flags[] = {&host::O_RDWR_name, &host::O_CREAT_name, &host::O_EXCL_name,
                                        &host::O_NOFOLLOW_name, &host::O_NOINHERIT_name};
// Another user's, which is readable only: opened for reading, as it is.
const Constant* const read_flags[] = {&host::O_RDONLY_name, &host::O_NOFOLLOW_name,
                                      &host::O_NOINHERIT_name};
constexpr int kOpenAttempts = 8;

Ref lock_home() noexcept {
    // Fixed: the same for every process and user, whatever TMPDIR says. A
    // folder in memory first (nothing to write to a disk), the first that
    // is there.
    static const char* const homes[] = {"/dev/shm", "/run/lock", "/tmp"};
    for (const char* home : homes) {
        Ref folder = Ref::steal(PyUnicode_FromString(home));
        if (!folder) return Ref();
        if (access(home, W_OK | X_OK) == 0) return folder;
    }
    return Ref::steal(PyUnicode_FromString("/tmp"));
}

Ref flags_of(const Modules& m, const Constant* const* names, std::size_t count) noexcept {
    long flags = 0;
    TRY_OK(os_flags(m, names, count, &flags));
    return Ref::steal(PyLong_FromLong(flags));
}

}  // namespace

// The lock file of key: camera_api-lock-<key>, or where something that is
// no lock file of the module's has that name (a link, a folder, a file no
// one may open), camera_api-lock-<key>-<alternate>. Every capture finds the
// same thing there, so every one moves on to the same alternate.
Ref look_flags(const Modules& m) noexcept {
    return flags_of(m, read_flags, sizeof read_flags / sizeof read_flags[0]);
}

Ref lock_file_of(const Modules& m, const char* key, int alternate) noexcept {
    static PyObject* home = nullptr;  // looked for once, kept for the process
    if (!home) {
        Ref found = lock_home();
        if (!found) return Ref();
        home = found.release();
    }
    char leaf[48];
    if (alternate == 0) {
        std::snprintf(leaf, sizeof leaf, "camera_api-lock-%s", key);
    } else {
        std::snprintf(leaf, sizeof leaf, "camera_api-lock-%s-%d", key, alternate);
    }
    TRY(name, Ref::steal(PyUnicode_FromString(leaf)));
    return join(m, home, name.get());
}

// Whether the error set says that what has the lock file's name cannot be
// a lock file: a link (not followed), a folder, a file no one may open.
bool unusable_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref code = value ? Ref::steal(PyObject_GetAttrString(value, "errno")) : Ref();
    const long number = code && PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : 0;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return number == ELOOP || number == EMLINK || number == EISDIR || number == EACCES ||
           number == EPERM || number == ENXIO;
}

// Whether fd is open on a regular file (not a FIFO or a device someone put
// under the lock file's name).
bool is_regular(const Modules& m, PyObject* fd, bool* regular) noexcept {
    TRY(st, host::call_method(m.os.get(), host::fstat_name, fd));
    TRY(mode, host::attr(st.get(), host::st_mode_name));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) return false;
    *regular = S_ISREG(bits);
    return true;
}

// Opens the lock file at `file`, making it if it is not there (readable by
// all), never through a link; another user's is opened for reading. Made
// first: a holder removes it as it lets go, so without a capture running
// there is none to open.
Ref open_lock_file(const Modules& m, PyObject* file, bool* made) noexcept {
    *made = false;
    TRY(existing, flags_of(m, open_flags, sizeof open_flags / sizeof open_flags[0]));
    TRY(fresh, flags_of(m, create_flags, sizeof create_flags / sizeof create_flags[0]));
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        Ref fd = host::call_method(m.os.get(), host::open_name, file, fresh.get(),
                                   readable_by_all.get());
        if (fd) {
            // Made here, so this user's: its mode set whatever the umask.
            if (!host::call_method(m.os.get(), fchmod_name, fd.get(), readable_by_all.get())) {
                host::ErrorScope keep;
                Ref closed = host::call_method(m.os.get(), host::close_name, fd.get());
                return Ref();
            }
            *made = true;
            return fd;
        }
        // Something has the name (a lock file, or what is no lock file:
        // a link, a folder, opened below to say which): open that.
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return Ref();
        PyErr_Clear();
        fd = host::call_method(m.os.get(), host::open_name, file, existing.get());
        if (fd) return fd;
        if (PyErr_ExceptionMatches(PyExc_PermissionError)) {
            PyErr_Clear();
            TRY(theirs, flags_of(m, read_flags, sizeof read_flags / sizeof read_flags[0]));
            return host::call_method(m.os.get(), host::open_name, file, theirs.get());
        }
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return Ref();
        PyErr_Clear();  // removed by its holder meanwhile: make it
    }
    PyErr_SetString(PyExc_FileExistsError, "the lock file kept coming and going");
    return Ref();
}

// Tries to lock fd (exclusive, or shared) without waiting: true with *held
// set when another holder has it (*held false: locked here), false with the
// exception set.
bool try_lock(PyObject* locking, PyObject* fd, bool exclusive, bool* held) noexcept {
    TRY(kind, host::attr(locking, exclusive ? LOCK_EX_name : LOCK_SH_name));
    TRY(no_wait, host::attr(locking, LOCK_NB_name));
    TRY(mode, Ref::steal(PyNumber_Or(kind.get(), no_wait.get())));
    Ref done = host::call_method(locking, flock_name, fd, mode.get());
    *held = false;
    if (done) return true;
    if (!PyErr_ExceptionMatches(PyExc_BlockingIOError) &&
        !PyErr_ExceptionMatches(PyExc_PermissionError)) {
        return false;
    }
    PyErr_Clear();
    *held = true;
    return true;
}

// Whether the file now at `file` is the one fd has open: a holder removes
// the file as it lets go, so a lock taken on a file opened before that is
// a lock on nothing.
bool still_there(const Modules& m, PyObject* file, PyObject* fd, bool* same, bool* own) noexcept {
    *same = false;
    if (own) *own = false;
    TRY(mine, host::call_method(m.os.get(), host::fstat_name, fd));
    if (own) {
        TRY(euid, host::call_method(m.os.get(), host::geteuid_name));
        TRY_OK(field_equals(mine.get(), host::st_uid_name.get(), euid.get(), own));
    }
    Ref now = host::call_method(m.os.get(), lstat_name, file);
    if (!now) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
        PyErr_Clear();
        return true;
    }
    bool equal = false;
    TRY_OK(same_field(mine.get(), now.get(), host::st_dev_name.get(), &equal));
    if (!equal) return true;
    TRY_OK(same_field(mine.get(), now.get(), host::st_ino_name.get(), &equal));
    *same = equal;
    return true;
}

// Who owns fd's file: the user's name, or its number.
Ref owner_of(const Modules& m, PyObject* fd) noexcept {
    TRY(st, host::call_method(m.os.get(), host::fstat_name, fd));
    TRY(uid, host::attr(st.get(), host::st_uid_name));
    Ref pwd = Ref::steal(PyImport_Import(pwd_name.get()));
    Ref entry = pwd ? host::call_method(pwd.get(), getpwuid_name, uid.get()) : Ref();
    Ref name = entry ? host::attr(entry.get(), pw_name_name) : Ref();
    if (name) return name;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return Ref();
    PyErr_Clear();
    return Ref::steal(PyObject_Str(uid.get()));
}

#endif

}  // namespace capture_file
