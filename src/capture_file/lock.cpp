#include "capture_file/lock.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"
#include "capture_file/lock_place.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant environ_name("environ");
const Constant get_name("get");
const Constant monotonic_name("monotonic");
const Constant sleep_name("sleep");
const Constant timeout_variable("CAMERA_API_CAPTURE_LOCK_TIMEOUT");
const Constant errno_name("errno");
const Constant ETIMEDOUT_name("ETIMEDOUT");
const Constant poll_seconds([] { return PyFloat_FromDouble(0.01); });
#ifdef _WIN32
const Constant locking_module_name("time");  // nothing to import: the mutex is the system's
#else
const Constant locking_module_name("fcntl");
// Lock files: how often a release is tried again after an interrupt, and
// how many names a lock file may take where others are in the way.
constexpr int kReleaseAttempts = 3;
constexpr int kAlternates = 4;
#endif

thread_local const CaptureLock* held_here = nullptr;
thread_local const char* held_key = nullptr;

bool timeout_of(const Modules& m, double* seconds) noexcept {
    *seconds = kLockTimeoutSeconds;
    TRY(variables, host::attr(m.os.get(), environ_name));
    TRY(text, host::call_method(variables.get(), get_name, timeout_variable.get()));
    if (text.get() == Py_None) return true;
    Ref number = PyUnicode_Check(text.get()) ? Ref::steal(PyFloat_FromString(text.get())) : Ref();
    if (!number && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    const double value = number ? PyFloat_AS_DOUBLE(number.get()) : NAN;
    // NaN would wait for ever behind a held lock and a negative number
    // would give up at once with a message about waiting: neither is a time.
    if (!number || std::isnan(value) || value < 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "%U is %R, not a number of seconds (0 tries once, inf waits without limit)",
                     timeout_variable.get(), text.get());
        return false;
    }
    *seconds = value;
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

#ifndef _WIN32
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
#endif

// An OSError of the lock's own, named after the capture: errno that of the
// error set (EIO if it has none), with the lock in the message and the
// error as its cause.
bool lock_failed(PyObject* path, PyObject* lock, const char* what) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
    int number = EIO;
    {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        Ref code = value ? Ref::steal(PyObject_GetAttrString(value, "errno")) : Ref();
        if (code && PyLong_Check(code.get())) number = static_cast<int>(PyLong_AsLong(code.get()));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    Ref message;
    {
        host::ErrorScope keep;
        message =
            Ref::steal(PyUnicode_FromFormat("the capture lock %R could not be %s; no capture "
                                            "was made",
                                            lock, what));
    }
    if (!message) return false;
    return host::raise_os_error(PyExc_OSError, number, message.get(), path);
}

}  // namespace

const char* lock_held_here() noexcept { return held_key; }

bool lock_is_held(const Modules& m, const char* key, bool* held) noexcept {
    *held = true;
    if (held_key && std::strcmp(held_key, key) == 0) {
        *held = false;  // this capture's own: whoever copied under it is gone
        return true;
    }
#ifdef _WIN32
    (void)m;
    for (const char* scope : {"Global", "Local"}) {
        wchar_t wide[64];
        mutex_name(scope, key, wide);
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide);
        if (!h) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
            return true;  // there, and not ours to look at: held, for all we know
        }
        const DWORD got = WaitForSingleObject(h, 0);
        if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) ReleaseMutex(h);
        CloseHandle(h);
        if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return true;
    }
    *held = false;
    return true;
#else
    TRY(locking, import(locking_module_name));
    TRY(flags, look_flags(m));
    Ref fd;
    for (int alternate = 0; !fd; ++alternate) {
        if (alternate == kAlternates) return true;  // nothing to look at: held, for all we know
        TRY(file, lock_file_of(m, key, alternate));
        fd = host::call_method(m.os.get(), host::open_name, file.get(), flags.get());
        if (!fd) {
            if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
                PyErr_Clear();
                *held = false;
                return true;
            }
            if (!unusable_error()) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
                PyErr_Clear();
                return true;
            }
            PyErr_Clear();
            continue;
        }
        bool regular = false;
        const bool looked = is_regular(m, fd.get(), &regular);
        if (looked && regular) break;
        {
            host::ErrorScope keep;
            Ref closed = host::call_method(m.os.get(), host::close_name, fd.get());
            keep.drop();
        }
        fd.reset();
        if (!looked) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
            PyErr_Clear();
            return true;
        }
    }
    // A shared lock, let go of at once: it keeps no capture out for longer
    // than it takes to look.
    bool busy = true;
    const bool looked = try_lock(locking.get(), fd.get(), false, &busy);
    host::ErrorScope keep;
    Ref closed = host::call_method(m.os.get(), host::close_name, fd.get());
    keep.drop();
    if (!looked) return false;
    *held = busy;
    return true;
#endif
}

bool CaptureLock::take(const Modules& m, PyObject* path) noexcept {
    release();
    Identity id;
    TRY_OK(identity_of(m, path, &id));
    if (!id.named) return true;
    double timeout = 0, start = 0;
    TRY_OK(timeout_of(m, &timeout) && now(m, &start));
    TRY(locking, import(locking_module_name));
    modules_ = &m;
    hex_of(id.name, key_);
    const std::uint64_t keys[2] = {id.name, id.file};
    count_ = id.linked ? 2 : 1;
    for (int i = 0; i < count_; ++i) {
        char key[17];
        hex_of(keys[i], key);
#ifdef _WIN32
        Ref name;
        HANDLE h = open_mutex(key, &name);
        slots_[i].file = std::move(name);
        if (!h) {
            lock_failed(path, slots_[i].file ? slots_[i].file.get() : Py_None, "made");
            break;
        }
        slots_[i].mutex = h;
#else
        std::memcpy(slots_[i].key, key, sizeof key);
        slots_[i].file = lock_file_of(m, key, 0);
        if (!slots_[i].file) break;
#endif
        if (!take_slot(slots_[i], path, locking.get(), start, timeout)) break;
        if (i + 1 == count_) {
            outer_ = held_here;
            held_here = this;
            held_key = key_;
            current_ = true;
            return true;
        }
    }
    release();  // failed or interrupted: whatever was taken goes
    return false;
}

bool CaptureLock::take_slot(Slot& slot, PyObject* path, PyObject* locking, double start,
                            double timeout) noexcept {
    const Modules& m = *modules_;
    for (;;) {
#ifdef _WIN32
        (void)locking;
        const DWORD got = WaitForSingleObject(static_cast<HANDLE>(slot.mutex), 0);
        // Abandoned: its holder died; the system gives it to the next.
        if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
            slot.locked = true;
            return true;
        }
        if (got != WAIT_TIMEOUT) {
            PyErr_SetFromWindowsErr(0);
            return lock_failed(path, slot.file.get(), "waited on");
        }
#else
        while (!slot.fd) {
            bool made = false;
            slot.fd = open_lock_file(m, slot.file.get(), &made);
            bool regular = true;
            if (slot.fd && !made && !is_regular(m, slot.fd.get(), &regular)) {
                return lock_failed(path, slot.file.get(), "looked at");
            }
            if (slot.fd && regular) break;
            if (slot.fd) {
                Ref other = std::move(slot.fd);
                TRY_DROP(host::call_method(m.os.get(), host::close_name, other.get()));
            } else if (!unusable_error()) {
                return lock_failed(path, slot.file.get(), "opened");
            } else {
                PyErr_Clear();
            }
            // No lock file of the module's has its name: the next name.
            if (++slot.alternate == kAlternates) {
                PyErr_Format(PyExc_FileExistsError, "the lock file's names are all taken");
                return lock_failed(path, slot.file.get(), "opened");
            }
            slot.file = lock_file_of(m, slot.key, slot.alternate);
            TRY_OK(slot.file);
        }
        bool held = true;
        if (!try_lock(locking, slot.fd.get(), true, &held)) {
            return lock_failed(path, slot.file.get(), "taken");
        }
        if (!held) {
            slot.locked = true;
            bool same = false;
            if (!still_there(m, slot.file.get(), slot.fd.get(), &same)) {
                return lock_failed(path, slot.file.get(), "looked at");
            }
            if (same) return true;
            // Locked a file its holder had removed: open the new one.
            slot.locked = false;
            Ref stale = std::move(slot.fd);
            TRY_DROP(host::call_method(m.os.get(), host::close_name, stale.get()));
            continue;
        }
#endif
        double t = 0;
        TRY_OK(now(m, &t));
        if (t - start >= timeout) {
#ifdef _WIN32
            // A mutex has no file, and the system names no holder of it.
            TRY(owner, Ref::steal(PyUnicode_FromString("a named mutex")));
            const char* whose = "";
#else
            TRY(owner, owner_of(m, slot.fd.get()));
            const char* whose = "owned by ";
#endif
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeout);
            TRY(message,
                Ref::steal(PyUnicode_FromFormat(
                    "another capture to this file has held its lock (%R, %s%S) for %s s; no "
                    "capture was made",
                    slot.file.get(), whose, owner.get(), seconds)));
            int number = 0;
            TRY_OK(timed_out_errno(&number));
            return host::raise_os_error(PyExc_TimeoutError, number, message.get(), path);
        }
        TRY_DROP(host::call_method(m.time.get(), sleep_name, poll_seconds.get()));
    }
}

void CaptureLock::release() noexcept {
    if (current_) {
        held_here = outer_;
        held_key = outer_ ? outer_->key_ : nullptr;
        current_ = false;
    }
    for (int i = count_; i-- > 0;) release_slot(slots_[i]);
    count_ = 0;
}

void CaptureLock::release_slot(Slot& slot) noexcept {
    host::ErrorScope keep;
    const bool locked = slot.locked;
    slot.locked = false;
    Ref file = std::move(slot.file);
#ifdef _WIN32
    (void)file;
    if (slot.mutex) {
        HANDLE h = static_cast<HANDLE>(slot.mutex);
        slot.mutex = nullptr;
        if (locked) ReleaseMutex(h);
        CloseHandle(h);
    }
#else
    if (!slot.fd) return;
    const Modules& m = *modules_;
    Ref fd = std::move(slot.fd);
    // Removed while still locked, so that no process can lock it after this
    // one and still find it in place; only if it is the file locked here (a
    // lock taken on a file its holder had just removed is let go of without
    // touching the new one), and only if it is this user's: another user's
    // file in a shared folder is theirs to remove.
    bool same = false, mine = false;
    if (locked) {
        without_interruption(keep,
                             [&] { return still_there(m, file.get(), fd.get(), &same, &mine); });
    }
    if (same && mine) {
        without_interruption(keep, [&] {
            return static_cast<bool>(host::call_method(m.os.get(), host::unlink_name, file.get()));
        });
    }
    without_interruption(keep, [&] {
        return static_cast<bool>(host::call_method(m.os.get(), host::close_name, fd.get()));
    });
#endif
}

}  // namespace capture_file
