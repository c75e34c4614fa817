// One capture to one name at a time, across processes.
//
// Two processes capturing to one name (a cell script restarted while the old
// one still runs) would otherwise interleave: one process's capture library
// writing the file while the other replaces it loses a capture, and the
// other then reads a converted file as its capture and converts it again.
// So get_pcd_file holds a lock from before the capture library's call until
// the write-back is done.
//
// The lock is keyed by the real path of the `path` argument: that is the
// only name known before the capture library opens its file, and the hold
// must begin before then. (The name the library returns is known only once
// the library has written the file, too late to keep another process's
// library out of it. A library that writes one file for different `path`s
// shares that file between its callers itself; no lock of the caller's can
// serialise that.) The lock lives in the system's temporary folder, which
// always takes a file: `camera_api-lock-` and sixteen hex digits of a hash
// of the real path. It is an advisory lock (flock on POSIX, a byte-range
// lock through msvcrt on Windows) on that file, which the holder removes
// when it lets go; the kernel lets go of it when a process dies, leaving at
// most the empty file, which the next capture of that name takes again.
//
// The lock protects the file only: the module makes no provision
// for two captures at once on one capture library.
#pragma once

#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

// Seconds a capture waits for another capture to the same name before it
// gives up; CAMERA_API_CAPTURE_LOCK_TIMEOUT in the environment overrides it.
constexpr double kLockTimeoutSeconds = 60.0;

class CaptureLock {
public:
    CaptureLock() noexcept = default;
    CaptureLock(const CaptureLock&) = delete;
    CaptureLock& operator=(const CaptureLock&) = delete;
    ~CaptureLock() { release(); }

    // Waits for and takes the lock for captures to `path`. Nothing is locked
    // for a `path` that is no file name (the capture library decides what it
    // means). True, or false with the exception set: TimeoutError (errno
    // ETIMEDOUT, filename `path`) when another capture held it for the whole
    // timeout; an OSError naming the lock file when it cannot be made.
    bool take(const Modules& m, PyObject* path) noexcept;

    // Lets go (and removes the lock file), keeping whatever exception is
    // set; an interrupt does not stop it.
    void release() noexcept;

private:
    const Modules* modules_ = nullptr;
    host::Ref fd_;    // the lock file's descriptor
    host::Ref file_;  // its path
    bool locked_ = false;
};

}  // namespace capture_file
