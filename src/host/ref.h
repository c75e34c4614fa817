// Owning references to Python objects.
//
// Every PyObject* held by logic code sits in a Ref, so an early return on an
// error needs no cleanup code. Ownership is named where it is taken:
// Ref::steal for a new reference (what most C API calls return), Ref::borrow
// for a borrowed one. Raw pointers appear only where the C API is called.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace host {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XSETREF(obj_, other.obj_);
            other.obj_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference; nullptr (a failed call) gives an empty Ref.
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference of its own to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (for returning it to CPython).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    // Drops the reference now, as soon as what it holds is no longer needed.
    void reset() noexcept { Py_CLEAR(obj_); }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace host
