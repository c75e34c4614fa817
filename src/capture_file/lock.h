// One capture to one file at a time, across processes and users.
//
// Two processes capturing to one file (a cell script restarted while the old
// one still runs) would otherwise interleave: one process's capture library
// writing the file while the other replaces it loses a capture, and the
// other then reads a converted file as its capture and converts it again.
// So get_pcd_file holds a lock from before the capture library's call until
// the write-back is done.
//
// The lock is on `path`, the only name known before the capture library
// opens its file (the name the library returns is known only once it has
// written the file, too late to keep another process's library out of it; a
// library that writes one file for different `path`s shares that file among
// its callers itself). It is keyed by what `path` reaches, not by how it is
// spelt: the identity of its folder (device and inode; on Windows volume
// serial number and file ID, which os.stat gives) and the name as that
// folder stores it (on Windows its long form, case folded). A hard link's
// other name, a bind mount or a symlinked folder, a relative path, and on
// Windows the \\?\ prefix, case, slashes and short names all come to one
// key; renaming or replacing the file does not change it while others wait.
// A file that already has more than one link keeps its inode through the
// write-back (the in-place route), so its own identity is locked as well,
// second (a waiter never holds the second lock while it waits on a first).
//
// Where the lock lives does not depend on the environment, so that a
// service's private TMPDIR and a shell's own meet:
// - POSIX: an advisory lock (flock) on camera_api-lock-<16 hex digits of a
//   hash of the key> in /dev/shm (or /run/lock, or /tmp, the first there),
//   a folder every process of every user reaches. The kernel lets go of a
//   lock when its process dies, so a lock file left behind blocks nobody:
//   the next capture takes it, whoever made it. Lock files are opened
//   without following links, made readable by every user (an advisory lock
//   needs no more), and only their owner removes them, as it lets go; no
//   other user's file is ever truncated, changed or removed.
// - Windows: a named mutex, Global\camera_api-lock-<hex> (Local\ where the
//   process may not make a global one), open to every user; the system
//   hands an abandoned one to the next waiter when its process dies.
//
// The lock protects the file only: the module makes no provision for two
// captures at once on one capture library.
#pragma once

#include <cstdint>

#include "host/ref.h"
#include "capture_file/files.h"
#include "capture_file/identity.h"

namespace capture_file {

// Seconds a capture waits for another capture to the same file before it
// gives up; CAMERA_API_CAPTURE_LOCK_TIMEOUT in the environment overrides it
// (a number of seconds from 0, which tries once, to inf, which waits
// without limit).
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
    // ETIMEDOUT, filename `path`, the message naming the lock and who owns
    // its file) when another capture held it for the whole timeout;
    // ValueError for a timeout variable that is no number of seconds; an
    // OSError naming `path` when the lock cannot be made.
    bool take(const Modules& m, PyObject* path) noexcept;

    // Lets go (removing the lock file if it is this user's), keeping
    // whatever exception is set; an interrupt does not stop it.
    void release() noexcept;

private:
    struct Slot {
        host::Ref file;         // the lock file's path (POSIX), or the mutex's name
        host::Ref fd;           // its descriptor (POSIX)
        void* mutex = nullptr;  // its handle (Windows)
        bool locked = false;
        char key[17] = {};
        int alternate = 0;  // the lock file's name taken by what is no lock file
    };
    bool take_slot(Slot& slot, PyObject* path, PyObject* locking, double start,
                   double timeout) noexcept;
    void release_slot(Slot& slot) noexcept;

    const Modules* modules_ = nullptr;
    Slot slots_[2];
    int count_ = 0;
    char key_[17] = {};
    const CaptureLock* outer_ = nullptr;  // the lock this thread held before this one
    bool current_ = false;
};

// The key (16 hex digits) of the lock this thread's capture holds, or
// nullptr when it holds none.
const char* lock_held_here() noexcept;

// Whether a live process other than this thread's capture holds the lock
// of key (16 hex digits): a copy under it may still run. Errs on "held"
// where it cannot tell. True with *held set, or false with the exception
// set (an interrupt).
bool lock_is_held(const Modules& m, const char* key, bool* held) noexcept;

}  // namespace capture_file
