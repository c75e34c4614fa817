// Long kernels without the GIL, so that other Python threads run meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace host {

// Runs work(), which must not touch Python, without the GIL when release
// is true (a long run: releasing and taking back the GIL costs a few
// microseconds), else with it.
template <class Work>
void run_kernel(bool release, Work&& work) {
    if (!release) {
        work();
        return;
    }
    Py_BEGIN_ALLOW_THREADS
    work();
    Py_END_ALLOW_THREADS
}

}  // namespace host
