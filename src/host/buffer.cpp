/*
 * Takes an object's memory through Python's buffer protocol and describes its elements. scalar()
 * turns the held view's format and item size into an element type, and read_points() uses it to
 * accept rows of three numbers. The pointers given out are good only while the Buffer holds the
 * view.
 */
#include "host/buffer.h"

#include <cstdint>
#include <cstring>

namespace host {

Buffer::Buffer(PyObject* obj, int flags) noexcept {
    if (PyObject_GetBuffer(obj, &view_, flags) == 0) {
        held_ = true;
    } else {
        PyErr_Clear();
    }
}

Buffer Buffer::write(PyObject* obj) noexcept {
    Buffer b;
    // PyBUF_FORMAT is not requested, so scalar() gives false on this buffer.
    if (PyObject_GetBuffer(obj, &b.view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0) b.held_ = true;
    return b;
}

bool Buffer::scalar(kernels::Scalar* type) const noexcept {
    const char* f = view_.format;
    if (!f) return false;
    if (*f == '@') ++f;
    // An empty format has to leave here, since strchr also finds the terminating null.
    if (!f[0] || f[1]) return false;
    // The letter gives the kind; the size comes from itemsize, since 'l' is
    // 8 bytes on Linux and 4 on Windows.
    char kind = 0;
    if (std::strchr("bhilq", f[0])) {
        kind = 'i';
    } else if (std::strchr("BHILQ", f[0])) {
        kind = 'u';
    } else if (f[0] == 'f' || f[0] == 'd') {
        kind = 'f';
    } else {
        return false;
    }
    const Py_ssize_t size = view_.itemsize;
    if (size <= 0 || !kernels::scalar_of(kind, static_cast<std::size_t>(size), type)) return false;
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % static_cast<std::uintptr_t>(size))
        return false;
    for (int i = 0; i < view_.ndim; ++i) {
        // With size 8, a stride of 12 leaves 4 and is refused.
        if (view_.strides[i] % size) return false;
    }
    return true;
}

Buffer read_points(PyObject* obj, kernels::PointsView* view) noexcept {
    Buffer b = Buffer::read(obj);
    // ndim is tested first because shape(1) exists only from two dimensions on.
    if (!b || b.ndim() != 2 || b.shape(1) != 3 || !b.scalar(&view->type)) return Buffer();
    view->data = b.data();
    view->count = static_cast<std::size_t>(b.shape(0));
    view->row_stride = b.stride(0);
    view->col_stride = b.stride(1);
    return b;
}

}  // namespace host
