// The native route: a capture read and its converted cloud written
// without Open3D's reader and writer, with the same results to the last
// byte. It is taken only where nobody can tell it from them: `o3d` is still
// the open3d the module imported, and the capture is one the native readers
// decode whole as Open3D's reader reads it: PCD (ascii, binary or
// binary_compressed data; x y z, normals, rgb or rgba as Open3D decodes
// them), PLY (ascii, binary of either byte order) and the formats without a
// header (".xyz", ".xyzn", ".xyzrgb", ".pts"). The native writer writes
// PCD only; a capture of another format is written back by Open3D's writer,
// through a temporary file of an ASCII name (write_back.h). Anything else,
// under an ASCII name, is left to Open3D; under another name it is refused.
#pragma once

#include "host/buffer.h"
#include "host/ref.h"
#include "capture_file/files.h"

namespace capture_file {

// The cloud Open3D's read_point_cloud(file_path) would give, read through
// Python's io and decoded natively, in *cloud, built through o3d (the
// loaded open3d): a PointCloud with the points, and the normals where the
// file has them, set as Vector3dVector of float64 arrays, and its colours
// (where the file has them) made by paint_uniform_color and filled. Binary
// PCD data is read and decoded a piece at a time, every other form whole.
// True with *cloud empty and no exception where the route does not apply,
// or the file cannot be read or decoded whole, and its name is ASCII
// (Open3D then reads it, and says what it says); false with the exception
// set for what must not be hidden (an interrupt, no memory), and with
// OSError(EIO) naming file_path where the route does not apply and the name
// is not ASCII: Open3D's reader opens files through a narrow path on
// Windows, where such a name may lead to another file (a best fit, "café"
// to "cafe"), and is never handed one. A read's OSError on such a name is
// kept, naming it. native_only (check.h): a file Open3D's reader must never
// be handed, read whatever `o3d` is, ascii data and no points included,
// without its incomplete normals; *cloud empty then means the native reader
// could not read it whole, and a read's OSError is kept, naming file_path.
// *pcd (where given): whether the cloud was read from a PCD file, whose
// write-back the native writer may take. checked (where given and open):
// the capture as the check opened it (check.h), read from its start in
// place of a new open where the native reader reads the file, and closed
// then; left as it is otherwise, for the caller to close.
// *points_in_float_range (where given): whether every coordinate of the
// cloud's points, as read, is NaN or a finite float32 value (binary float32
// fields, none infinite), which a conversion takes without a floating-point
// exception.
bool read_natively(const Modules& m, PyObject* o3d, PyObject* file_path, bool native_only,
                   host::Ref* cloud, bool* pcd = nullptr, OpenFile* checked = nullptr,
                   bool* points_in_float_range = nullptr) noexcept;

// Where o3d is the loaded open3d, `cloud.points =
// o3d.utility.Vector3dVector(points)` gives the cloud the values of points
// as float64 rows, and where the cloud already holds as many, Open3D's
// setter copies them into the vectors it has, which keep their memory.
// Where cloud is an Open3D PointCloud of count points and points is a
// numpy array of count C-contiguous float64 rows of three (what the
// module's own cvt_points gives), points_in_place gives the
// cloud's own points as a buffer to copy them into: the same cloud, without
// the temporary vectors (a fresh block of a capture's size). An empty
// Buffer where that does not hold; false only with an exception set.
bool points_in_place(PyObject* o3d, PyObject* cloud, PyObject* points, Py_ssize_t count,
                     host::Buffer* to, host::Buffer* from) noexcept;

// Where o3d is the loaded open3d and cloud an Open3D PointCloud of count
// points (count > 0), *to is the cloud's own points as a buffer of count
// float64 rows of three, written straight into; an empty Buffer otherwise.
// False only with an exception set.
bool cloud_points(PyObject* o3d, PyObject* cloud, Py_ssize_t count, host::Buffer* to) noexcept;

// Writes the bytes Open3D's writer writes for cloud with its default
// options (a binary PCD file) to a new file at path, through Python's io,
// opened for reading and writing: *file is left open at its end, for the
// write-back to check and flush through it (capture_file/write_back.h).
// True with *wrote, or with *wrote false and nothing made for a cloud of no
// points (which Open3D's writer does not write either); false with the
// exception set (the file, where it was opened, closed).
bool write_native(const Modules& m, PyObject* path, PyObject* cloud, OpenFile* file,
                  bool* wrote) noexcept;

}  // namespace capture_file
