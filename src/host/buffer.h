// Array memory through the buffer protocol, without numpy's headers, so one
// build serves numpy 1.x and 2.x.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "kernels/points.h"
#include "kernels/scalar.h"

namespace host {

// A Py_buffer that releases itself.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            view_ = other.view_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~Buffer() { release(); }

    // obj's memory with its shape, strides and element format, for reading.
    // An empty Buffer, with no exception set, when obj exports none.
    static Buffer read(PyObject* obj) noexcept { return Buffer(obj, PyBUF_RECORDS_RO); }
    // A C-contiguous buffer to write into (a new array's); an empty Buffer,
    // with the exception set, on failure.
    static Buffer write(PyObject* obj) noexcept;

    explicit operator bool() const noexcept { return held_; }
    void* data() const noexcept { return view_.buf; }
    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t shape(int i) const noexcept { return view_.shape[i]; }
    Py_ssize_t stride(int i) const noexcept { return view_.strides[i]; }
    Py_ssize_t length() const noexcept { return view_.len; }

    // The element type, when the format is one plain native real type
    // ("d", "f", "i", "@q", ...) and the data and every stride are aligned
    // for it. False for anything else: byte-order or standard-size prefixes
    // (which numpy uses for non-native or misaligned data), bool, float16,
    // complex, objects, records.
    bool scalar(kernels::Scalar* type) const noexcept;

    bool c_contiguous() const noexcept { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

private:
    Buffer(PyObject* obj, int flags) noexcept;
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Py_buffer view_ = {};
    bool held_ = false;
};

// obj's memory as rows of three plain reals (a two-dimensional buffer with
// three columns, of a type Buffer::scalar takes), described in *view; an
// empty Buffer, with no exception set, for anything else.
Buffer read_points(PyObject* obj, kernels::PointsView* view) noexcept;

}  // namespace host
