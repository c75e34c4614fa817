// The open3d package the module imported at load: the native PCD route runs
// only while the module's `o3d` is still that package.
#pragma once

#include "host/ref.h"

namespace host {
namespace open3d {

// Records the package the load bound to `o3d`.
void record(PyObject* module) noexcept;
// Forgets the record (the interpreter that loaded the module is ending).
void forget() noexcept;

// obj is the package that record() was given.
bool is_loaded(PyObject* obj) noexcept;

}  // namespace open3d
}  // namespace host
