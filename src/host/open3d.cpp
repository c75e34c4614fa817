#include "host/open3d.h"

namespace host {
namespace open3d {
namespace {

// A process-wide record, written only by the load and when the interpreter
// that loaded the module ends (see camera_api.cpp on why a plain static
// serves).
PyObject* loaded = nullptr;  // the open3d package; strong

}  // namespace

void record(PyObject* module) noexcept {
    forget();
    loaded = Ref::borrow(module).release();
}

void forget() noexcept { Py_CLEAR(loaded); }

bool is_loaded(PyObject* obj) noexcept { return loaded && obj == loaded; }

}  // namespace open3d
}  // namespace host
