// get_RGB, through the module global `np` at the moment of the call:
//
//     values = np.array(integer, dtype=np.uint32)
//     a = (values >> 24) & 255
//     r = (values >> 16) & 255
//     g = (values >> 8) & 255
//     b = values & 255
//     return (r, g, b, a)
//
// That is the reference path. Where `np` is still the numpy the module
// loaded, the conversion stays numpy's (its range rules differ between numpy
// versions), and an array of one or more dimensions is then split in one pass (kernels/channels.h) into four new
// uint32 arrays of its shape, as the shifts and ANDs would give. An input
// that already is a plain C-contiguous uint32 array needs no conversion: it
// is read as it is.
#include <cstddef>
#include <cstdint>

#include "geometry/geometry.h"
#include "host/buffer.h"
#include "host/call.h"
#include "host/gil.h"
#include "host/namespace.h"
#include "host/numpy.h"
#include "host/names.h"
#include "kernels/channels.h"
#include "module/records.h"

namespace geometry {
namespace {

using host::Constant;
using host::Ref;

const Constant dtype_keyword([] { return Py_BuildValue("(s)", "dtype"); });
const Constant n8([] { return PyLong_FromLong(8); });
const Constant n16([] { return PyLong_FromLong(16); });
const Constant n24([] { return PyLong_FromLong(24); });
const Constant n255([] { return PyLong_FromLong(255); });

// (values >> shift) & 255
Ref channel(PyObject* values, const Constant& shift) {
    TRY(shifted, Ref::steal(PyNumber_Rshift(values, shift.get())));
    return Ref::steal(PyNumber_And(shifted.get(), n255.get()));
}

// Splitting takes longer than releasing and taking back the GIL from about
// this many values on.
constexpr std::size_t kReleaseGilFrom = 1 << 16;

// values's memory, when it is a plain C-contiguous uint32 array of one or
// more dimensions; an empty Buffer otherwise.
host::Buffer plain_colours(PyObject* values) noexcept {
    if (!host::numpy::is_plain_array(values)) return host::Buffer();
    host::Buffer b = host::Buffer::read(values);
    kernels::Scalar type;
    if (!b || b.ndim() < 1 || !b.scalar(&type) || type != kernels::Scalar::u32 ||
        !b.c_contiguous()) {
        return host::Buffer();
    }
    return b;
}

// The four channels of the colours in `in` (values's memory), split in one pass.
PyObject* split(PyObject* values, const host::Buffer& in) {
    TRY(shape, host::attr(values, host::shape_name));
    Ref channels[4];
    host::Buffer out[4];
    std::uint32_t* data[4];
    for (int i = 0; i < 4; ++i) {
        channels[i] = host::numpy::empty_uint32(shape.get());
        TRY_OK(channels[i]);
        out[i] = host::Buffer::write(channels[i].get());
        TRY_OK(out[i]);
        data[i] = static_cast<std::uint32_t*>(out[i].data());
    }
    const auto* colours = static_cast<const std::uint32_t*>(in.data());
    const std::size_t n = static_cast<std::size_t>(in.length()) / sizeof(std::uint32_t);
    host::run_kernel(n >= kReleaseGilFrom, [&] {
        kernels::split_channels(colours, n, data[0], data[1], data[2], data[3]);
    });
    return PyTuple_Pack(4, channels[0].get(), channels[1].get(), channels[2].get(),
                        channels[3].get());
}

PyObject* get_RGB_body(PyObject* module_dict, PyObject* const* args) {
    const bool native = host::numpy::is_loaded(host::peek_global(module_dict, global_names::np));
    if (native) {
        host::Buffer in = plain_colours(args[0]);
        if (in) return split(args[0], in);
    }
    TRY(array_fn, host::global_attr(module_dict, global_names::np, host::array_name));
    TRY(uint32_type, host::global_attr(module_dict, global_names::np, host::uint32_name));
    TRY(values, host::call_kw(array_fn.get(), dtype_keyword, args[0], uint32_type.get()));
    if (native) {
        host::Buffer in = plain_colours(values.get());
        if (in) return split(values.get(), in);
    }
    TRY(a, channel(values.get(), n24));
    TRY(r, channel(values.get(), n16));
    TRY(g8, channel(values.get(), n8));
    TRY(b, Ref::steal(PyNumber_And(values.get(), n255.get())));
    return PyTuple_Pack(4, r.get(), g8.get(), b.get(), a.get());
}

}  // namespace

const host::FunctionSpec get_RGB("get_RGB", "get_RGB", {"integer"}, get_RGB_body,
                                 "\n"
                                 "    根据传入的数值，获取RGB通道信息\n"
                                 "    :param integer:\n"
                                 "    :return:返回RGBA通道的数组\n"
                                 "    ");

}  // namespace geometry
