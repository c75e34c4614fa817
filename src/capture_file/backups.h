// What the write-back leaves behind on purpose or by a kill, and how it is
// found again: the capture's own bytes kept during an in-place copy (with a
// record of the capture they belong to), the warning of kept bytes that a
// stopped process left, and the sweep of stale temporary files.
#pragma once

#include "host/constants.h"
#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

// The capture's own bytes, kept in the system's temporary folder while a
// copy runs over the capture, named after the capture's identity (the hash
// of its lock key, capture_file/lock.h), so that a capture's leftovers are
// found by name, never by listing the folder: camera_api-backup-<16 hex
// digits>[-N]<ext> (N from 1 where an earlier one of the same capture is
// still kept), beside a record under the same name plus ".capture" that
// holds the capture's path, a NUL, and the key of the lock the copier
// holds. The record is made first (it claims the name), the bytes copied
// into the same name plus ".partial" and renamed once whole and on the
// disk: a backup under its own name is always whole. Both go when this goes
// out of scope, the backup first, unless kept.
class KeptBytes {
public:
    // Keeps the bytes of the capture at path (a str, the file itself), whose
    // own name ends in extension. True, or false with the exception set.
    bool make(const Modules& m, PyObject* path, PyObject* extension) noexcept;
    PyObject* path() const noexcept { return backup_.path(); }
    // The backup and its record stay: the capture could not be put back.
    void keep() noexcept;

private:
    TempFile record_;  // declared first, removed last
    TempFile backup_;
};

// Removes the module's own temporary files older than a minute from folder
// (nullptr: the system's temporary folder, where TempFile::make puts them
// without one) whose names start with prefix: what a process killed during
// a write-back left. Once per folder and prefix in a process, so that a
// capture's cost does not grow with the files in its folders. Best effort:
// nothing here may fail a capture.
void remove_stale(const Modules& m, PyObject* folder, const host::Constant& prefix) noexcept;

// Warns (RuntimeWarning, at the caller's import or call) of each backup
// of a capture left in the system's temporary folder by a process stopped
// during an in-place copy, naming the capture and saying how to restore it:
// only where the lock its record names is free (the copier is gone; a copy
// still running is no leftover, however long it takes). With file_path,
// only that capture's, found by name; with nullptr, every one in the folder
// (one listing, at import). Removes records left without their backup,
// again only where their lock is free. True, or false with the exception
// set (a warning filter may turn the warning into an error). real_path,
// where given, is os.path.realpath(file_path), taken once for the capture.
bool warn_of_kept_backups(const Modules& m, PyObject* file_path,
                          PyObject* real_path = nullptr) noexcept;

}  // namespace capture_file
