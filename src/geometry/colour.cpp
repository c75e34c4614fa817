// get_RGB, through the module global `np` at the moment of the call:
//
//     values = np.array(integer, dtype=np.uint32)
//     a = (values >> 24) & 255
//     r = (values >> 16) & 255
//     g = (values >> 8) & 255
//     b = values & 255
//     return (r, g, b, a)
#include "geometry/geometry.h"
#include "host/call.h"
#include "host/namespace.h"
#include "module_globals.h"

namespace geometry {
namespace {

using host::Constant;
using host::Ref;

const Constant array("array");
const Constant uint32("uint32");
const Constant dtype_keyword([] { return Py_BuildValue("(s)", "dtype"); });
const Constant n8([] { return PyLong_FromLong(8); });
const Constant n16([] { return PyLong_FromLong(16); });
const Constant n24([] { return PyLong_FromLong(24); });
const Constant n255([] { return PyLong_FromLong(255); });

// (values >> shift) & 255
Ref channel(PyObject* values, const Constant& shift) {
    Ref shifted = Ref::steal(PyNumber_Rshift(values, shift.get()));
    return shifted ? Ref::steal(PyNumber_And(shifted.get(), n255.get())) : Ref();
}

PyObject* get_RGB_body(PyObject* g, PyObject* const* args) {
    TRY(np, host::global(g, globals::np));
    TRY(array_fn, host::attr(np.get(), array));
    TRY(np_again, host::global(g, globals::np));
    TRY(uint32_type, host::attr(np_again.get(), uint32));
    PyObject* call_args[] = {args[0], uint32_type.get()};
    TRY(values, Ref::steal(PyObject_Vectorcall(array_fn.get(), call_args, 1, dtype_keyword.get())));
    TRY(a, channel(values.get(), n24));
    TRY(r, channel(values.get(), n16));
    TRY(g8, channel(values.get(), n8));
    TRY(b, Ref::steal(PyNumber_And(values.get(), n255.get())));
    return PyTuple_Pack(4, r.get(), g8.get(), b.get(), a.get());
}

}  // namespace

const host::FunctionSpec get_RGB(
    "get_RGB", "get_RGB", {"integer"}, get_RGB_body,
    "\n"
    "    根据传入的数值，获取RGB通道信息\n"
    "    :param integer:\n"
    "    :return:返回RGBA通道的数组\n"
    "    ");

}  // namespace geometry
