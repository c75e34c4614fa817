// Where a capture lock lives and how it is held, on each platform (what the
// lock is keyed by, and when it is taken and let go: lock.h).
// - POSIX: an advisory lock (flock) on a lock file in a fixed folder every
//   process of every user reaches, opened without following links.
// - Windows: a named mutex, open to every user.
#pragma once

#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

#ifdef _WIN32

// The mutex's name in the namespace given ("Global", "Local"), as wide
// characters: <scope>\camera_api-lock-<key>.
void mutex_name(const char* scope, const char* key, wchar_t out[64]) noexcept;

// A handle (a HANDLE) to the mutex of key: the global one, or where this
// process may not make that, the session's; *name the name used. nullptr
// with the exception set on failure.
void* open_mutex(const char* key, host::Ref* name) noexcept;

#else

// The lock file of key: camera_api-lock-<key> in the lock's home, or, where
// something that is no lock file of the module's has that name,
// camera_api-lock-<key>-<alternate>.
host::Ref lock_file_of(const Modules& m, const char* key, int alternate) noexcept;

// os's flags that open a lock file to look at it: for reading, never
// through a link, not inherited.
host::Ref look_flags(const Modules& m) noexcept;

// Whether the OSError set says that what has the lock file's name cannot be
// a lock file (a link, a folder, a file no one may open); it stays set.
bool unusable_error() noexcept;

// Whether fd is open on a regular file. True with *regular set, or false
// with the exception set.
bool is_regular(const Modules& m, PyObject* fd, bool* regular) noexcept;

// Opens the lock file at `file`, making it if it is not there (readable by
// all), never through a link; another user's is opened for reading. Its
// descriptor (*made: a regular file made here, so nothing else can be
// there), or an empty Ref with the exception set.
host::Ref open_lock_file(const Modules& m, PyObject* file, bool* made) noexcept;

// Tries to lock fd through `locking` (fcntl; exclusive, or shared) without
// waiting: true with *held set when another holder has it (*held false:
// locked here), false with the exception set.
bool try_lock(PyObject* locking, PyObject* fd, bool exclusive, bool* held) noexcept;

// Whether the file now at `file` is the one fd has open (a holder removes
// the file as it lets go), and with `own`, whether fd's file is this
// user's (from the same look at it). True with *same (and *own) set, or
// false with the exception set.
bool still_there(const Modules& m, PyObject* file, PyObject* fd, bool* same,
                 bool* own = nullptr) noexcept;

// Who owns fd's file: the user's name, or its number.
host::Ref owner_of(const Modules& m, PyObject* fd) noexcept;

#endif

}  // namespace capture_file
