// Calls into Python, written the way the module's procedures read:
//
//     Ref a = call_method(np, deg2rad, A);     // np.deg2rad(A)
//     Ref f = attr(cloud, points);             // cloud.points
//     Ref r = call(f, x, y);                   // f(x, y)
//
// Every argument is a borrowed PyObject*; every result is a new reference, or
// an empty Ref with the exception set; the setters give true, or false with
// the exception set. Each step of a procedure checks its result with TRY
// (a Ref) or TRY_OK (a setter's bool), which return {} from the enclosing
// function: nullptr, an empty Ref or false, each meaning "failed, exception
// set".
#pragma once

#include <cstddef>

#include "host/constants.h"
#include "host/ref.h"

#define HOST_TRY_CONCAT2(a, b) a##b
#define HOST_TRY_CONCAT(a, b) HOST_TRY_CONCAT2(a, b)

// clang-format off
// TRY(var, expr): binds the Ref that expr gives to var, or returns {} from
// the enclosing function when expr failed.
#define TRY(var, expr)          \
    ::host::Ref var = (expr);   \
    if (!var) return {}

// TRY_DROP(expr): evaluates expr for its effect and drops the result.
#define TRY_DROP(expr)                                                 \
    ::host::Ref HOST_TRY_CONCAT(dropped_, __LINE__) = (expr);          \
    if (!HOST_TRY_CONCAT(dropped_, __LINE__)) return {}

// TRY_OK(expr): returns {} from the enclosing function when expr, a bool,
// is false.
#define TRY_OK(expr) \
    if (!(expr)) return {}
// clang-format on

namespace host {

inline Ref attr(PyObject* obj, const Constant& name) noexcept {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

template <class... Args>
Ref call(PyObject* callable, Args... args) noexcept {
    // One spare slot in front lets a bound-method callee prepend self
    // without copying (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(
        callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args>
Ref call_method(PyObject* obj, const Constant& name, Args... args) noexcept {
    PyObject* stack[] = {nullptr, obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(
        name.get(), stack + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args), args an array of n.
inline Ref call_array(PyObject* callable, PyObject* const* args, std::size_t n) noexcept {
    return Ref::steal(PyObject_Vectorcall(callable, args, n, nullptr));
}

// callable(positional..., **keywords): the last len(kwnames) arguments are
// passed by keyword under the names of kwnames, a constant tuple of str.
template <class... Args>
Ref call_kw(PyObject* callable, const Constant& kwnames, Args... args) noexcept {
    PyObject* stack[] = {args...};
    const std::size_t npositional =
        sizeof...(Args) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.get()));
    return Ref::steal(PyObject_Vectorcall(callable, stack, npositional, kwnames.get()));
}

// obj[key]
inline Ref item(PyObject* obj, PyObject* key) noexcept {
    return Ref::steal(PyObject_GetItem(obj, key));
}

// obj.name = value
inline bool set_attr(PyObject* obj, const Constant& name, PyObject* value) noexcept {
    return PyObject_SetAttr(obj, name.get(), value) == 0;
}

// obj[key] = value
inline bool set_item(PyObject* obj, PyObject* key, PyObject* value) noexcept {
    return PyObject_SetItem(obj, key, value) == 0;
}

// len(obj), into *length.
inline bool length(PyObject* obj, Py_ssize_t* length) noexcept {
    *length = PyObject_Length(obj);
    return *length >= 0;
}

// a @ b
inline Ref matmul(PyObject* a, PyObject* b) noexcept {
    return Ref::steal(PyNumber_MatrixMultiply(a, b));
}

// A new list of the given items (borrowed; the list takes its own references).
template <class... Items>
Ref list(Items... items) noexcept {
    PyObject* values[] = {items...};
    Ref result = Ref::steal(PyList_New(sizeof...(Items)));
    if (!result) return result;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(Items)); ++i) {
        Py_INCREF(values[i]);
        PyList_SET_ITEM(result.get(), i, values[i]);
    }
    return result;
}

// A new tuple of the given items (borrowed).
template <class... Items>
Ref tuple(Items... items) noexcept {
    return Ref::steal(PyTuple_Pack(sizeof...(Items), items...));
}

// A new list of new lists with the items of a tuple of tuples: a fresh
// nested-list literal built from constant rows.
inline Ref nested_list(PyObject* rows) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(rows);
    Ref result = Ref::steal(PyList_New(n));
    if (!result) return result;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PySequence_List(PyTuple_GET_ITEM(rows, i));
        if (!row) return Ref();
        PyList_SET_ITEM(result.get(), i, row);
    }
    return result;
}

}  // namespace host
