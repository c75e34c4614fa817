// The numpy package the module imported at load, and what the native paths
// need of it: the identity checks that decide whether a call may take a
// native path, plain numbers, and new arrays.
#pragma once

#include "host/ref.h"

namespace host {
namespace numpy {

// Records numpy (the package object the load bound to `np`) and looks up
// ndarray, float64, empty, uint32, geterr, deg2rad, cos and sin on it. True, or false with an
// exception set.
bool record(PyObject* module) noexcept;
// Forgets the record (the interpreter that loaded the module is ending).
void forget() noexcept;

// obj is the package that record() was given.
bool is_loaded(PyObject* obj) noexcept;
// obj's type is exactly numpy.ndarray: no subclass, which could change any
// operation.
bool is_plain_array(PyObject* obj) noexcept;

// *value = obj as a double, when obj is a plain real number whose numpy
// treatment is that of a float64: a float (not a subclass), a numpy.float64,
// or an int (not a bool) within int64. False otherwise, with no exception.
bool plain_real(PyObject* obj, double* value) noexcept;

// Whether numpy ignores underflow at the moment (numpy.geterr()["under"],
// by default "ignore"): 1 or 0; 0 also when numpy cannot tell (its error is
// dropped). -1 with the exception set for one that is no error of numpy's
// (KeyboardInterrupt, SystemExit: a signal handler run inside geterr),
// which the caller passes on.
int ignores_underflow() noexcept;

// numpy.empty(shape) as float64, or with dtype numpy.uint32: new
// C-contiguous arrays that own their memory. An empty Ref with the exception
// set on failure.
Ref empty_float64(Py_ssize_t rows, Py_ssize_t columns) noexcept;
Ref empty_uint32(PyObject* shape) noexcept;

// Whether numpy.deg2rad, numpy.cos and numpy.sin are still the ufuncs the
// load found: what a native path that stands in for them needs. Sets no
// exception.
bool has_own_trigonometry() noexcept;

// The cosines and sines of three angles (radians) as numpy's own cos and
// sin give them, each ufunc called once on one float64 array of the three.
// Its float64 loops (the C library's, or numpy's own SIMD code in some
// releases) give each element the value they give it alone. False with an
// exception set on failure.
bool cos_sin(const double radians[3], double cosines[3], double sines[3]) noexcept;

}  // namespace numpy
}  // namespace host
