// Whether a point-cloud file is whole: what its header (or, for the text
// formats, the expected number of points) says it must hold, against what
// it holds (kernels/cloud_file.h).
#pragma once

#include <cstdint>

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

// Checks the capture at `path`, whose name ends in extension (UTF-8), before
// a reader reads it: that it holds what its header declares (or, for the
// formats without one, whole lines of points), in one pass over its data
// with large reads (binary PCD and PLY: their size alone), and that
// Open3D's reader reads it right (kernels::CaptureCheck). True with *points,
// the number it holds; false with either an exception set (it could not be
// read) or, with none, *reason (a str saying what is wrong).
bool check_capture_file(const Modules& m, PyObject* path, const char* extension,
                        Py_ssize_t extension_size, std::uint64_t* points,
                        host::Ref* reason) noexcept;

// What a file's header says, for judging what the reader made of it.
struct Head {
    bool declares_no_points = false;  // a PCD or PLY header that declares none
};

// Reads the first bytes of the file at `path` and says what they hold. True
// with *head set, or false with the exception set.
bool read_head(const Modules& m, PyObject* path, Head* head) noexcept;

}  // namespace pcd
