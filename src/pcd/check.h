// Whether a point-cloud file is whole: what its header (or, for the text
// formats, the expected number of points) says it must hold, against what
// it holds (kernels/cloud_file.h).
#pragma once

#include "host/ref.h"
#include "kernels/cloud_file.h"
#include "pcd/files.h"

namespace pcd {

// Checks that `file` (open for reading, at its start) is a whole file of
// `format` holding `points` points. True when it is; false with either an
// exception set (it could not be read) or, with none set, *reason (a str
// saying what is wrong).
bool check_whole(const Modules& m, PyObject* file, kernels::CloudFormat format,
                 Py_ssize_t points, host::Ref* reason) noexcept;

// Whether the file at `path` has a PCD or PLY header that declares no
// points. True with *none set, or false with the exception set.
bool declares_no_points(const Modules& m, PyObject* path, bool* none) noexcept;

// Whether the file at `path` starts with a whole PCD header. True with
// *whole set, or false with the exception set.
bool has_whole_pcd_header(const Modules& m, PyObject* path, bool* whole) noexcept;

}  // namespace pcd
