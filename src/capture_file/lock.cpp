#include "capture_file/lock.h"

#include <cstdint>
#include <cstdio>

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant normcase_name("normcase");
const Constant environ_name("environ");
const Constant get_name("get");
const Constant monotonic_name("monotonic");
const Constant sleep_name("sleep");
const Constant timeout_variable("CAMERA_API_CAPTURE_LOCK_TIMEOUT");
const Constant errno_name("errno");
const Constant ETIMEDOUT_name("ETIMEDOUT");
const Constant st_dev_name("st_dev");
const Constant st_ino_name("st_ino");
const Constant everyone_may_open([] { return PyLong_FromLong(0666); });
const Constant poll_seconds([] { return PyFloat_FromDouble(0.01); });
// Opened for reading and writing (a lock over NFS needs the writing), made
// if it is not there, never inherited, binary on Windows.
const Constant* const open_flags[] = {&host::O_RDWR_name, &host::O_CREAT_name,
                                      &host::O_NOINHERIT_name, &host::O_BINARY_name};
// Failing that, for another user's lock file in a shared temporary folder,
// which may be readable only: opened for reading, as it is.
const Constant* const fallback_flags[] = {&host::O_RDONLY_name, &host::O_NOINHERIT_name,
                                          &host::O_BINARY_name};
#ifdef _WIN32
const Constant locking_module_name("msvcrt");
const Constant locking_name("locking");
const Constant LK_NBLCK_name("LK_NBLCK");
const Constant one_byte([] { return PyLong_FromLong(1); });
#else
const Constant locking_module_name("fcntl");
const Constant flock_name("flock");
const Constant LOCK_EX_name("LOCK_EX");
const Constant LOCK_NB_name("LOCK_NB");
#endif

constexpr int kReleaseAttempts = 3;

// 64-bit FNV-1a: a collision only makes two names share one lock.
std::uint64_t hash_of(const char* data, Py_ssize_t size) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (Py_ssize_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// The real path of `path` as bytes (a str's UTF-8, lone surrogates kept),
// case-folded where the file system folds case; an empty Ref with no
// exception set for a `path` that is no file name.
Ref key_bytes(const Modules& m, PyObject* path) noexcept {
    Ref name = host::call_method(m.os.get(), host::fspath_name, path);
    Ref real;
    if (name) real = host::call_method(m.os_path.get(), host::realpath_name, name.get());
#ifdef _WIN32
    if (real) real = host::call_method(m.os_path.get(), normcase_name, real.get());
#endif
    if (!real) {
        // No name (TypeError) or none the OS takes (ValueError for a NUL):
        // nothing to lock. An interrupt goes on as it is.
        if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
        return Ref();
    }
    if (PyBytes_Check(real.get())) return real;
    if (!PyUnicode_Check(real.get())) {
        PyErr_Format(PyExc_TypeError, "os.path.realpath gave %.100s, not str or bytes",
                     Py_TYPE(real.get())->tp_name);
        return Ref();
    }
    return Ref::steal(PyUnicode_AsEncodedString(real.get(), "utf-8", "surrogatepass"));
}

Ref open_lock_file(const Modules& m, PyObject* file) noexcept {
    long flags = 0;
    TRY_OK(os_flags(m, open_flags, sizeof open_flags / sizeof open_flags[0], &flags));
    TRY(mine, Ref::steal(PyLong_FromLong(flags)));
    Ref fd =
        host::call_method(m.os.get(), host::open_name, file, mine.get(), everyone_may_open.get());
    if (fd || !PyErr_ExceptionMatches(PyExc_PermissionError)) return fd;
    PyErr_Clear();
    TRY_OK(os_flags(m, fallback_flags, sizeof fallback_flags / sizeof fallback_flags[0], &flags));
    TRY(theirs, Ref::steal(PyLong_FromLong(flags)));
    return host::call_method(m.os.get(), host::open_name, file, theirs.get());
}

// Tries to lock fd without waiting: true with *held set when another holder
// has it (*held false: locked here), false with the exception set.
bool try_lock(PyObject* locking, PyObject* fd, bool* held) noexcept {
#ifdef _WIN32
    TRY(mode, host::attr(locking, LK_NBLCK_name));
    Ref done = host::call_method(locking, locking_name, fd, mode.get(), one_byte.get());
#else
    TRY(exclusive, host::attr(locking, LOCK_EX_name));
    TRY(no_wait, host::attr(locking, LOCK_NB_name));
    TRY(mode, Ref::steal(PyNumber_Or(exclusive.get(), no_wait.get())));
    Ref done = host::call_method(locking, flock_name, fd, mode.get());
#endif
    *held = false;
    if (done) return true;
#ifdef _WIN32
    // The C runtime reports a byte locked by another handle as EACCES or
    // EDEADLOCK, as it pleases; the descriptor was just opened.
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
#else
    if (!PyErr_ExceptionMatches(PyExc_BlockingIOError) &&
        !PyErr_ExceptionMatches(PyExc_PermissionError)) {
        return false;
    }
#endif
    PyErr_Clear();
    *held = true;
    return true;
}

// Whether the file now at `file` is the one fd has open: a holder removes
// the file as it lets go, so a lock taken on a file opened before that is
// a lock on nothing.
bool still_there(const Modules& m, PyObject* file, PyObject* fd, bool* same) noexcept {
    *same = false;
    TRY(mine, host::call_method(m.os.get(), host::fstat_name, fd));
    Ref now = host::call_method(m.os.get(), host::stat_name, file);
    if (!now) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
        PyErr_Clear();
        return true;
    }
    bool equal = false;
    TRY_OK(same_field(mine.get(), now.get(), st_dev_name.get(), &equal));
    if (!equal) return true;
    TRY_OK(same_field(mine.get(), now.get(), st_ino_name.get(), &equal));
    *same = equal;
    return true;
}

bool timeout_of(const Modules& m, double* seconds) noexcept {
    *seconds = kLockTimeoutSeconds;
    TRY(variables, host::attr(m.os.get(), environ_name));
    TRY(text, host::call_method(variables.get(), get_name, timeout_variable.get()));
    if (text.get() == Py_None) return true;
    Ref number = PyUnicode_Check(text.get()) ? Ref::steal(PyFloat_FromString(text.get())) : Ref();
    if (!number) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%U is %R, not a number of seconds", timeout_variable.get(),
                     text.get());
        return false;
    }
    *seconds = PyFloat_AS_DOUBLE(number.get());
    return true;
}

// ETIMEDOUT as this Python numbers it: on Windows it is the socket error's
// number (WSAETIMEDOUT), not the C runtime's, so the C constant would give a
// TimeoutError whose errno matches no errno.ETIMEDOUT.
bool timed_out_errno(int* number) noexcept {
    TRY(errno_module, Ref::steal(PyImport_Import(errno_name.get())));
    TRY(value, host::attr(errno_module.get(), ETIMEDOUT_name));
    const long n = PyLong_AsLong(value.get());
    if (n == -1 && PyErr_Occurred()) return false;
    *number = static_cast<int>(n);
    return true;
}

bool now(const Modules& m, double* seconds) noexcept {
    TRY(t, host::call_method(m.time.get(), monotonic_name));
    *seconds = PyFloat_AsDouble(t.get());
    return !(*seconds == -1.0 && PyErr_Occurred());
}

// Runs step until it is not interrupted, at most kReleaseAttempts times,
// dropping its errors: what lets go of a lock must not be stopped half way.
template <class Step>
void without_interruption(host::ErrorScope& keep, Step step) noexcept {
    for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
        const bool done = step();
        const bool interrupted = !done && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        keep.drop();
        if (!interrupted) break;
    }
}

}  // namespace

bool CaptureLock::take(const Modules& m, PyObject* path) noexcept {
    release();
    Ref key = key_bytes(m, path);
    if (!key) return !PyErr_Occurred();
    char name[40];
    std::snprintf(name, sizeof name, "camera_api-lock-%016llx",
                  static_cast<unsigned long long>(
                      hash_of(PyBytes_AS_STRING(key.get()), PyBytes_GET_SIZE(key.get()))));
    TRY(folder, host::call_method(m.tempfile.get(), host::gettempdir_name));
    TRY(leaf, Ref::steal(PyUnicode_FromString(name)));
    TRY(file, host::call_method(m.os_path.get(), host::join_name, folder.get(), leaf.get()));
    TRY(locking, Ref::steal(PyImport_Import(locking_module_name.get())));
    double timeout = 0, start = 0;
    TRY_OK(timeout_of(m, &timeout) && now(m, &start));
    modules_ = &m;
    file_ = std::move(file);
    for (;;) {
        if (!fd_) {
            fd_ = open_lock_file(m, file_.get());
            if (!fd_) break;
        }
        bool held = true;
        if (!try_lock(locking.get(), fd_.get(), &held)) break;
        if (!held) {
            locked_ = true;
            bool same = false;
            if (!still_there(m, file_.get(), fd_.get(), &same)) break;
            if (same) return true;
            // Locked a file its holder had removed: open the new one.
            locked_ = false;
            Ref stale = std::move(fd_);
            if (!host::call_method(m.os.get(), host::close_name, stale.get())) break;
            continue;
        }
        double t = 0;
        if (!now(m, &t)) break;
        if (t - start >= timeout) {
            Ref lock_file = Ref::borrow(file_.get());
            release();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeout);
            TRY(message, Ref::steal(PyUnicode_FromFormat(
                             "another capture to this name has held its lock (%R) for %s s; no "
                             "capture was made",
                             lock_file.get(), seconds)));
            int number = 0;
            TRY_OK(timed_out_errno(&number));
            return host::raise_os_error(PyExc_TimeoutError, number, message.get(), path);
        }
        if (!host::call_method(m.time.get(), sleep_name, poll_seconds.get())) break;
    }
    release();  // failed or interrupted: whatever was taken goes
    return false;
}

void CaptureLock::release() noexcept {
    if (!fd_) {
        file_.reset();
        return;
    }
    host::ErrorScope keep;
    const Modules& m = *modules_;
    Ref fd = std::move(fd_);
    Ref file = std::move(file_);
    const bool locked = locked_;
    locked_ = false;
    auto close = [&] {
        return static_cast<bool>(host::call_method(m.os.get(), host::close_name, fd.get()));
    };
    auto remove = [&] {
        return static_cast<bool>(host::call_method(m.os.get(), host::unlink_name, file.get()));
    };
#ifdef _WIN32
    // Windows removes no file that is open: closed (which lets go of the
    // lock) first. A process that opened it meanwhile keeps it, and the
    // removal fails, harmlessly.
    without_interruption(keep, close);
    if (locked) without_interruption(keep, remove);
#else
    // Removed while still locked, so that no process can lock it after this
    // one and still find it in place; and only if it is the file locked here
    // (a lock taken on a file its holder had just removed is let go of
    // without touching the new one).
    bool same = false;
    if (locked)
        without_interruption(keep, [&] { return still_there(m, file.get(), fd.get(), &same); });
    if (same) without_interruption(keep, remove);
    without_interruption(keep, close);
#endif
}

}  // namespace capture_file
