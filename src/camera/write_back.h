// Writing a converted cloud back over its capture file without ever leaving
// the capture half written.
//
// The PCD writer truncates its target before writing and does not check its
// writes: on a full disk it reports success for a cut-short file. So the
// cloud is written to a temporary file beside the capture (same folder, same
// extension, since the writer picks the format by extension), the temporary
// file is checked against its own header (the size its header promises, and
// the number of points), flushed to disk, given the capture's permission
// bits, and only then put in the capture's place in one step. On any failure
// the temporary file is removed, the capture file is left byte for byte as
// it was, and OSError is raised naming it.
#pragma once

#include "host/ref.h"

namespace camera {
namespace write_back {

// os.stat of the file the capture library reported; FileNotFoundError naming
// it when there is no such file.
host::Ref stat_capture(PyObject* file_path) noexcept;

// Writes cloud over file_path (whose os.stat is capture_stat) through
// o3d.io.write_point_cloud. A cloud with no points is not written: the PCD
// writer cannot write one, and the capture file stays as it was. Returns 0,
// or -1 with an exception set.
int replace(PyObject* o3d, PyObject* file_path, PyObject* capture_stat, PyObject* cloud) noexcept;

}  // namespace write_back
}  // namespace camera
