// The capture looked at before and after the reader reads it: that it is a
// regular file, that it is whole (what its header, or for the text formats
// the expected number of points, says it must hold, against what it holds:
// formats/cloud_file.h), and that the reader gave what it holds. A freshly
// written file goes through the same check of wholeness.
#pragma once

#include <cstdint>

#include "host/ref.h"
#include "formats/cloud_file.h"
#include "capture_file/files.h"

namespace capture_file {

// Checks that `file` (open for reading, at its start) is a whole file of
// `format` holding `points` points. True when it is; false with either an
// exception set (it could not be read) or, with none set, *reason (a str
// saying what is wrong).
bool check_whole(const Modules& m, PyObject* file, formats::CloudFormat format, Py_ssize_t points,
                 host::Ref* reason) noexcept;

// Checks the capture at `path`, whose name ends in extension (UTF-8), before
// a reader reads it: that it holds what its header declares (or, for the
// formats without one, whole lines of points), in one pass over its data
// with large reads (binary PCD and PLY: their size alone), and that
// Open3D's reader reads it right (formats::CaptureCheck). True with *points,
// the number it holds, and *native_only, whether it is a file that only the
// native reader may read (formats::CaptureCheck::native_only); false with
// either an exception set (it could not be read) or, with none, *reason (a
// str saying what is wrong). checked, where given, takes the file as it was
// opened for the check (at no given position) when it passes, for the read
// to go on with the same file; else it is closed.
bool check_capture_file(const Modules& m, PyObject* path, const char* extension,
                        Py_ssize_t extension_size, std::uint64_t* points, bool* native_only,
                        host::Ref* reason, OpenFile* checked = nullptr) noexcept;

// os.stat of the file the capture library named, once it is known to be a
// regular file. TypeError when file_path is no name (os.fspath refuses it);
// FileNotFoundError naming it when there is no such file; an OSError when it
// is not a regular file (a device or a FIFO would block or mislead the
// reader).
host::Ref inspect_capture(const Modules& m, PyObject* file_path) noexcept;

// Checks the capture before the reader reads it: the reader takes
// its format from the name it is given (not that of a file a link
// leads to), so that name's ending must be one it reads, and the file must
// hold what it declares, in a form the reader reads right. True with
// *points, the number of points it holds, and *native_only where Open3D's
// reader must never be handed it (read_natively then reads it, whatever
// `o3d` is); else false with OSError(EIO, "the capture holds no readable
// point cloud: <why>", file_path) set, or the OSError of a read that
// failed, naming file_path. checked: as for check_capture_file.
bool check_capture_before_read(const Modules& m, PyObject* file_path, std::uint64_t* points,
                               bool* native_only, OpenFile* checked = nullptr) noexcept;

// Whether the reader's `points` points can be trusted, since the reader
// reports no failure of its own: as many as the file holds (`declared`, from
// check_capture_before_read); and none only where the file says it holds
// none (a PCD header with POINTS 0, a PLY header with no vertices). True,
// else false with OSError(EIO, "the capture holds no readable point cloud
// ...", file_path) set.
bool check_capture_read(const Modules& m, PyObject* file_path, Py_ssize_t points,
                        std::uint64_t declared) noexcept;

// What a file's header says, for judging what the reader made of it.
struct Head {
    bool declares_no_points = false;  // a PCD or PLY header that declares none
};

// Reads the first bytes of the file at `path` and says what they hold. True
// with *head set, or false with the exception set (an OSError names path).
bool read_head(const Modules& m, PyObject* path, Head* head) noexcept;

}  // namespace capture_file
