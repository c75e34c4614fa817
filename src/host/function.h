// The module's own function type.
//
// Its objects stand in for Python functions: they carry __name__,
// __qualname__, __module__, __doc__, __defaults__, __annotations__,
// __globals__ and __text_signature__ (so inspect.signature() and help() show
// the parameters), bind to an instance when read through it (and come back
// unchanged through the class), and are called through vectorcall.
//
// Arguments are bound by position and by keyword under the parameter names,
// defaults filled in, with these TypeError texts:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//       (exactly / at least / at most; for a required parameter that is
//       missing after earlier ones came by position or keyword, the number
//       given is that parameter's position)
//   "%s() got multiple values for keyword argument '%U'"
//   "%s() got an unexpected keyword argument '%U'"
//   "%.200s() keywords must be strings"
#pragma once

#include <initializer_list>

#include "host/constants.h"
#include "host/ref.h"

namespace host {

constexpr int kMaxParameters = 8;

// The body of a function: receives the function's __globals__ and exactly one
// borrowed argument per parameter, in parameter order, defaults filled in.
// Returns a new reference, or nullptr with an exception set.
using Body = PyObject* (*)(PyObject* module_dict, PyObject* const* args);

// What one function is, fixed at compile time. Declare it as a static next
// to the body; its Python-side metadata (names, doc, signature) is made by
// make_function_metadata() once for the life of the interpreter that loads
// the module.
class FunctionSpec {
public:
    struct Annotation {
        const char* parameter;
        const char* value;  // stored as a str, neither evaluated nor enforced
    };

    // parameters: all positional-or-keyword; the last len(defaults) of them
    // take defaults (a Constant holding a tuple) when not given.
    FunctionSpec(const char* name, const char* qualname,
                 std::initializer_list<const char*> parameters, Body body,
                 const char* doc = nullptr, const Constant* defaults = nullptr,
                 Annotation annotation = {nullptr, nullptr}) noexcept;
    FunctionSpec(const FunctionSpec&) = delete;
    FunctionSpec& operator=(const FunctionSpec&) = delete;

private:
    friend struct FunctionAccess;
    friend Ref make_function(const FunctionSpec&, PyObject*) noexcept;
    const char* name_;
    const char* qualname_;
    const char* parameters_[kMaxParameters];
    int nparameters_;
    Body body_;
    const char* doc_;
    const Constant* defaults_;
    Annotation annotation_;
    // Made by the load, dropped when its interpreter ends. Written at run
    // time through the list, also for specs declared const (as they all are):
    // mutable, so that this is defined.
    mutable PyObject* name_obj_ = nullptr;
    mutable PyObject* qualname_obj_ = nullptr;
    mutable PyObject* doc_obj_ = nullptr;
    mutable PyObject* parameter_objs_[kMaxParameters] = {};
    mutable PyObject* text_signature_ = nullptr;
    mutable PyObject* annotation_value_ = nullptr;
    mutable const FunctionSpec* next_ = nullptr;
};

// Makes the function type and every FunctionSpec's metadata, once for the
// life of the interpreter (called by Constant::make_all's caller right after
// it). True, or false with an exception set.
bool make_function_metadata() noexcept;
// Drops them (the interpreter is ending). Function objects still alive keep
// their type.
void forget_function_metadata() noexcept;

// True when obj is a function object made from spec.
bool is_function_of(PyObject* obj, const FunctionSpec& spec) noexcept;

// A new function object for spec, with __globals__ = module_dict. Its
// __module__ is "camera_api", the function type's module.
Ref make_function(const FunctionSpec& spec, PyObject* module_dict) noexcept;

}  // namespace host
