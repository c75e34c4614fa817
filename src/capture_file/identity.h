// What a capture's name reaches, whatever its spelling: the identity of its
// folder (device and inode; on Windows volume serial number and file ID,
// which os.stat gives) and the name as that folder stores it (on Windows its
// long form, case folded), and for a file of more than one link its own
// identity. The capture lock (lock.h) and the kept bytes (backups.h) are
// named after it.
#pragma once

#include <cstdint>

#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

// What a name reaches, as hashes of those keys.
struct Identity {
    bool named = false;      // false: no file name (nothing to lock)
    bool linked = false;     // an existing file of more than one link
    std::uint64_t name = 0;  // its folder's identity and its name there
    std::uint64_t file = 0;  // the file's own identity, when linked
};

// The identity of what path (a str, bytes or path-like object) reaches;
// `resolved` when path is a real path already (os.path.realpath's);
// without `links`, its name's alone (id->linked false, the file not looked
// at). True with *id set (id->named false for what is no file name), or
// false with the exception set.
bool identity_of(const Modules& m, PyObject* path, Identity* id, bool resolved = false,
                 bool links = true) noexcept;

// h as 16 lower-case hex digits and a NUL.
void hex_of(std::uint64_t h, char out[17]) noexcept;

}  // namespace capture_file
