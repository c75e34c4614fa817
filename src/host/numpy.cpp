#include "host/numpy.h"

#include <cstring>

#include "host/buffer.h"
#include "host/call.h"
#include "host/names.h"

namespace host {
namespace numpy {
namespace {

// Process-wide records, written only by the load and when the interpreter
// that loaded the module ends (see camera_api.cpp on why plain statics
// serve).
PyObject* loaded = nullptr;            // the numpy package; strong
PyTypeObject* ndarray_type = nullptr;  // strong
PyTypeObject* float64_type = nullptr;  // strong
PyObject* empty_fn = nullptr;          // numpy.empty; strong
PyObject* uint32_type = nullptr;       // numpy.uint32; strong
PyObject* geterr_fn = nullptr;         // numpy.geterr; strong
PyObject* deg2rad_fn = nullptr;        // numpy.deg2rad, when a ufunc; strong
PyObject* cos_fn = nullptr;            // numpy.cos, when a ufunc; strong
PyObject* sin_fn = nullptr;            // numpy.sin, when a ufunc; strong

const Constant ndarray_name("ndarray");
const Constant float64_name("float64");
const Constant empty_name("empty");
const Constant geterr_name("geterr");
const Constant ufunc_name("ufunc");
const Constant deg2rad_name("deg2rad");
const Constant cos_name("cos");
const Constant sin_name("sin");
const Constant under_name("under");
const Constant ignore_name("ignore");
const Constant dtype_keyword([] { return Py_BuildValue("(s)", "dtype"); });

bool is_type(PyObject* obj) noexcept {
    if (PyType_Check(obj)) return true;
    PyErr_SetString(PyExc_ImportError, "numpy.ndarray or numpy.float64 is not a type");
    return false;
}

// module.<name>, when it is an object of exactly the type ufunc; else
// nullptr. Sets no exception.
PyObject* own_ufunc(PyObject* module, PyObject* ufunc, const Constant& name) noexcept {
    Ref fn = attr(module, name);
    PyErr_Clear();
    return fn && reinterpret_cast<PyObject*>(Py_TYPE(fn.get())) == ufunc ? fn.release() : nullptr;
}

// The loaded numpy's <name> is still fn (a strong record, or nullptr). A
// look-up in the module's dict: it runs no Python code, so it neither sets
// an exception nor clears one a signal handler may have raised.
bool still(const Constant& name, PyObject* fn) noexcept {
    if (!fn) return false;
    PyObject* dict = PyModule_GetDict(loaded);
    return dict && PyDict_GetItem(dict, name.get()) == fn;
}

// Three float64 values from a result of cos or sin: a one-dimensional
// float64 array of three.
bool read3(const Ref& array, double out[3]) noexcept {
    if (!array) return false;
    Buffer b = Buffer::read(array.get());
    kernels::Scalar type;
    if (!b || b.ndim() != 1 || b.shape(0) != 3 || !b.scalar(&type) ||
        type != kernels::Scalar::f64) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError,
                            "numpy.cos or numpy.sin gave no float64 array of three");
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&out[i], static_cast<const char*>(b.data()) + i * b.stride(0), sizeof(double));
    }
    return true;
}

}  // namespace

bool record(PyObject* module) noexcept {
    TRY(ndarray, attr(module, ndarray_name));
    TRY(float64, attr(module, float64_name));
    TRY(empty, attr(module, empty_name));
    TRY(uint32, attr(module, uint32_name));
    TRY(geterr, attr(module, geterr_name));
    TRY(ufunc, attr(module, ufunc_name));
    TRY_OK(is_type(ndarray.get()) && is_type(float64.get()));
    // A package whose trigonometry is no longer numpy's ufuncs keeps its
    // native paths for poses shut.
    Ref deg2rad = Ref::steal(own_ufunc(module, ufunc.get(), deg2rad_name));
    Ref cos = Ref::steal(own_ufunc(module, ufunc.get(), cos_name));
    Ref sin = Ref::steal(own_ufunc(module, ufunc.get(), sin_name));
    forget();
    loaded = Ref::borrow(module).release();
    ndarray_type = reinterpret_cast<PyTypeObject*>(ndarray.release());
    float64_type = reinterpret_cast<PyTypeObject*>(float64.release());
    empty_fn = empty.release();
    uint32_type = uint32.release();
    geterr_fn = geterr.release();
    deg2rad_fn = deg2rad.release();
    cos_fn = cos.release();
    sin_fn = sin.release();
    return true;
}

void forget() noexcept {
    Py_CLEAR(loaded);
    Py_CLEAR(ndarray_type);
    Py_CLEAR(float64_type);
    Py_CLEAR(empty_fn);
    Py_CLEAR(uint32_type);
    Py_CLEAR(geterr_fn);
    Py_CLEAR(deg2rad_fn);
    Py_CLEAR(cos_fn);
    Py_CLEAR(sin_fn);
}

bool is_loaded(PyObject* obj) noexcept { return loaded && obj == loaded; }

bool is_plain_array(PyObject* obj) noexcept { return ndarray_type && Py_TYPE(obj) == ndarray_type; }

bool plain_real(PyObject* obj, double* value) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyFloat_Type || (float64_type && type == float64_type)) {
        // numpy.float64 derives from float and keeps its value where float does.
        *value = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        // -1 is both a valid value and the error result, so PyErr_Occurred() tells them apart.
        // 2**63 sets overflow and gives false, while 2**53 + 1 passes and is rounded to 2**53 by
        // the cast below.
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        *value = static_cast<double>(v);
        return true;
    }
    return false;
}

int ignores_underflow() noexcept {
    Ref modes = geterr_fn ? call(geterr_fn) : Ref();
    PyObject* under = modes && PyDict_Check(modes.get())
                          ? PyDict_GetItemWithError(modes.get(), under_name.get())
                          : nullptr;
    const int ignored = under ? PyObject_RichCompareBool(under, ignore_name.get(), Py_EQ) : 0;
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    }
    return ignored > 0 ? 1 : 0;
}

Ref empty_float64(Py_ssize_t rows, Py_ssize_t columns) noexcept {
    Ref shape = Ref::steal(Py_BuildValue("(nn)", rows, columns));
    // Without a dtype numpy.empty makes float64. The elements are uninitialised, so the caller
    // must write them before they are read.
    return shape ? call(empty_fn, shape.get()) : Ref();
}

Ref empty_uint32(PyObject* shape) noexcept {
    return call_kw(empty_fn, dtype_keyword, shape, uint32_type);
}

bool has_own_trigonometry() noexcept {
    return loaded && still(deg2rad_name, deg2rad_fn) && still(cos_name, cos_fn) &&
           still(sin_name, sin_fn);
}

bool cos_sin(const double radians[3], double cosines[3], double sines[3]) noexcept {
    Ref shape = Ref::steal(Py_BuildValue("(n)", Py_ssize_t{3}));
    Ref angles = shape ? call(empty_fn, shape.get()) : Ref();
    if (!angles) return false;
    {
        Buffer b = Buffer::write(angles.get());
        if (!b) return false;
        std::memcpy(b.data(), radians, 3 * sizeof(double));
    }
    return read3(call(cos_fn, angles.get()), cosines) && read3(call(sin_fn, angles.get()), sines);
}

}  // namespace numpy
}  // namespace host
