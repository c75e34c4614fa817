#include "host/numpy.h"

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

const Constant ndarray_name("ndarray");
const Constant float64_name("float64");
const Constant empty_name("empty");
const Constant geterr_name("geterr");
const Constant under_name("under");
const Constant ignore_name("ignore");
const Constant dtype_keyword([] { return Py_BuildValue("(s)", "dtype"); });

bool is_type(PyObject* obj) noexcept {
    if (PyType_Check(obj)) return true;
    PyErr_SetString(PyExc_ImportError, "numpy.ndarray or numpy.float64 is not a type");
    return false;
}

}  // namespace

bool record(PyObject* module) noexcept {
    TRY(ndarray, attr(module, ndarray_name));
    TRY(float64, attr(module, float64_name));
    TRY(empty, attr(module, empty_name));
    TRY(uint32, attr(module, uint32_name));
    TRY(geterr, attr(module, geterr_name));
    TRY_OK(is_type(ndarray.get()) && is_type(float64.get()));
    forget();
    loaded = Ref::borrow(module).release();
    ndarray_type = reinterpret_cast<PyTypeObject*>(ndarray.release());
    float64_type = reinterpret_cast<PyTypeObject*>(float64.release());
    empty_fn = empty.release();
    uint32_type = uint32.release();
    geterr_fn = geterr.release();
    return true;
}

void forget() noexcept {
    Py_CLEAR(loaded);
    Py_CLEAR(ndarray_type);
    Py_CLEAR(float64_type);
    Py_CLEAR(empty_fn);
    Py_CLEAR(uint32_type);
    Py_CLEAR(geterr_fn);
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
    return shape ? call(empty_fn, shape.get()) : Ref();
}

Ref empty_uint32(PyObject* shape) noexcept {
    return call_kw(empty_fn, dtype_keyword, shape, uint32_type);
}

}  // namespace numpy
}  // namespace host
