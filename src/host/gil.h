// Long kernels without the GIL, so that other Python threads run meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>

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

// Runs work(first, count) over [0, total) a chunk of `chunk` items at a
// time, as run_kernel does, and runs the signal handlers between chunks
// (with the GIL): a Ctrl-C stops a long run within one chunk's time. The
// work must give each item the same result whatever chunk it falls in.
// False with the handler's exception set (KeyboardInterrupt) when one
// raised; the chunks before it are done.
template <class Work>
bool run_chunked(std::size_t total, std::size_t chunk, bool release, Work&& work) {
    for (std::size_t first = 0; first < total;) {
        const std::size_t count = std::min(chunk, total - first);
        run_kernel(release, [&] { work(first, count); });
        first += count;
        if (first < total && PyErr_CheckSignals() != 0) return false;
    }
    return true;
}

// A kernel run without the GIL (when release is true) for the scope's life,
// that takes it back now and then to run the signal handlers: a kernel
// given pause (with this run as its context) calls it between two parts of
// its work. pause gives false, with the handler's exception set
// (KeyboardInterrupt), when one raised: the kernel stops there.
class PausableRun {
public:
    explicit PausableRun(bool release) noexcept : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~PausableRun() {
        if (saved_) PyEval_RestoreThread(saved_);
    }
    PausableRun(const PausableRun&) = delete;
    PausableRun& operator=(const PausableRun&) = delete;

    static bool pause(void* run) noexcept {
        PausableRun* self = static_cast<PausableRun*>(run);
        if (self->saved_) PyEval_RestoreThread(self->saved_);
        const bool go_on = PyErr_CheckSignals() == 0;
        if (self->saved_) self->saved_ = PyEval_SaveThread();
        return go_on;
    }

private:
    PyThreadState* saved_;
};

}  // namespace host
