// Constants made once for the process: interned names, numbers, slices,
// index tuples, default tuples.
//
// A Constant is declared as a static next to the code that uses it:
//
//     static const host::Constant deg2rad("deg2rad");            // interned str
//     static const host::Constant upto3([] { return PySlice_New(nullptr, three, nullptr); });
//
// Its constructor only records it; make_all(), called by the load before any
// module-level step, makes every recorded constant in the order of
// declaration (within one source file, so a maker may use constants declared
// above it in the same file). They live as long as the interpreter that
// loaded the module: forget_all(), when it ends, drops them, and the next
// interpreter's load makes them again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace host {

class Constant {
public:
    using Maker = PyObject* (*)();

    // An interned str of the UTF-8 text.
    explicit Constant(const char* text) noexcept;
    // Whatever the maker returns (a new reference, or nullptr with an exception set).
    explicit Constant(Maker maker) noexcept;
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    // Borrowed; valid once make_all() has succeeded.
    PyObject* get() const noexcept { return obj_; }

    // Makes every constant not made yet. True, or false with an exception
    // set; a later call after a failure resumes where it stopped.
    static bool make_all() noexcept;
    // Drops every constant made.
    static void forget_all() noexcept;

private:
    const char* text_ = nullptr;
    Maker maker_ = nullptr;
    // Written at run time through the list, also for constants declared
    // const (as they all are): mutable, so that this is defined.
    mutable PyObject* obj_ = nullptr;
    mutable const Constant* next_ = nullptr;
    void enlist() noexcept;
};

}  // namespace host
