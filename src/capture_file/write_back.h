// Writing a converted cloud back over its capture file without ever losing
// the capture or reporting a failed write as success.
//
// The PCD writer truncates its target before writing and does not check its
// writes: on a full disk it reports success for a cut-short file. So the
// cloud is never written straight over the capture. It goes to a temporary
// file first, which is checked against its own header (or, for the text
// formats, the number of points) and flushed to the disk; then
// - where the capture's identity survives being replaced (one link, owned
//   by this process's user and group, no extended attributes) and its folder
//   takes a new file, the temporary file sits beside the capture, gets its
//   permission bits, and replaces it in one step;
// - elsewhere (a folder that takes no new files, such as a Windows drive
//   root; another user's file; hard links; extended attributes; a replace
//   refused with PermissionError; always on Windows, where a replace drops
//   the ACL, attributes and alternate data streams that os.stat does not
//   show) the temporary file sits where the writer can open it (Windows:
//   an ASCII path within MAX_PATH; the system's temporary folder, its short
//   name or the capture's folder) and is copied over the capture in place,
//   the capture's first bytes blanked first and written last, so that a
//   copy stopped part way leaves no whole-looking file. The capture's own
//   bytes are kept meanwhile in the system's temporary folder (copied under
//   a temporary name, renamed once whole, beside a record of the capture's
//   path) and put back if the copy fails; a capture that cannot even be
//   opened for writing is left as it is, nothing kept.
// Either way, the capture must still be the file that was read (same device,
// inode, size and modification time), and this process must have the right
// to write it, as an in-place write would. On any failure the capture is left
// as the capture library wrote it, the temporary files are removed, and
// OSError(EIO, "could not write the converted point cloud back (<reason>);
// the capture file is unchanged", file_path) is raised, with the underlying
// error as its __cause__. KeyboardInterrupt and other exceptions that are
// not errors pass through as they are, after the same cleanup; an interrupt
// during the cleanup does not stop it, and is raised again once it is done
// (host::ErrorScope). No temporary file is left by an interrupt, nor by any
// failure but a kill.
//
// Temporary files beside captures are named ".camera_api-XXXXXXXX<ext>";
// ones that a killed process left behind, older than a minute, are removed
// by the next write-back into that folder. Kept bytes a killed process left
// (camera_api-backup-XXXXXXXX<ext>) are never removed: the next import and
// the next capture of that file warn of them.
#pragma once

#include <cstdint>

#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

// Each takes the modules it works through from m, imported once per capture.

// Writes cloud, of `points` points, over file_path, whose os.stat when it was
// read is capture_stat, through o3d.io.write_point_cloud, as described
// above; with writer_takes_any_path the module's own PCD writer writes it
// instead (capture_file/native_route.h), through Python's io, which takes
// any path the OS does, and the file it leaves open is checked and flushed
// through the same descriptor. real_path, where given, is
// os.path.realpath(file_path) as taken when the capture was looked at (else
// it is taken here): the file written over is the one that was read, and
// the stat check before the replace proves it unchanged. True, or false
// with the exception set.
bool write_back(const Modules& m, PyObject* o3d, PyObject* file_path, PyObject* capture_stat,
                PyObject* cloud, Py_ssize_t points, bool writer_takes_any_path = false,
                PyObject* real_path = nullptr) noexcept;

}  // namespace capture_file
