#include "host/function.h"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <string>

#include "host/call.h"

namespace host {

struct FunctionAccess;

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* module_dict;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
};

// Process-wide records (see camera_api.cpp): the type, made by the load and
// dropped when its interpreter ends, and the list of every FunctionSpec,
// enlisted by their static constructors.
PyTypeObject* function_type = nullptr;
const FunctionSpec* first_spec = nullptr;
const FunctionSpec* last_spec = nullptr;

}  // namespace

// The one place that reads a FunctionSpec's private fields.
struct FunctionAccess {
    static void enlist(const FunctionSpec* spec) noexcept {
        if (last_spec) {
            last_spec->next_ = spec;
        } else {
            first_spec = spec;
        }
        last_spec = spec;
    }

    static PyObject* defaults(const FunctionSpec& s) noexcept {
        return s.defaults_ ? s.defaults_->get() : nullptr;
    }

    static Py_ssize_t ndefaults(const FunctionSpec& s) noexcept {
        PyObject* d = defaults(s);
        return d ? PyTuple_GET_SIZE(d) : 0;
    }

    static bool prepare(const FunctionSpec& s) noexcept;
    static void forget(const FunctionSpec& s) noexcept;
    static bool bind(const FunctionSpec& s, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) noexcept;
    static PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) noexcept;
    static PyObject* get_name(PyObject* self, void*) noexcept;
    static PyObject* get_qualname(PyObject* self, void*) noexcept;
    static PyObject* get_doc(PyObject* self, void*) noexcept;
    static PyObject* get_defaults(PyObject* self, void*) noexcept;
    static PyObject* get_text_signature(PyObject* self, void*) noexcept;
    static PyObject* repr(PyObject* self) noexcept;
    static const FunctionSpec* first() noexcept { return first_spec; }
    static const FunctionSpec* next(const FunctionSpec* s) noexcept { return s->next_; }
};

FunctionSpec::FunctionSpec(const char* name, const char* qualname,
                           std::initializer_list<const char*> parameters, Body body,
                           const char* doc, const Constant* defaults,
                           Annotation annotation) noexcept
    : name_(name),
      qualname_(qualname),
      parameters_(),
      nparameters_(0),
      body_(body),
      doc_(doc),
      defaults_(defaults),
      annotation_(annotation) {
    for (const char* p : parameters) {
        if (nparameters_ < kMaxParameters) parameters_[nparameters_++] = p;
    }
    FunctionAccess::enlist(this);
}

namespace {

FunctionObject* as_function(PyObject* self) noexcept {
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* new_or_none(PyObject* obj) noexcept {
    if (!obj) obj = Py_None;
    Py_INCREF(obj);
    return obj;
}

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"; false.
bool count_error(const char* name, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) noexcept {
    const bool too_few = given < min;
    const Py_ssize_t expected = too_few ? min : max;
    const char* how = min == max ? "exactly" : (too_few ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name, how, expected, expected == 1 ? "" : "s", given);
    return false;
}

bool same_name(PyObject* a, PyObject* b) noexcept {
    return a == b || (PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// Index of the keyword called `parameter` in kwnames, or -1. Names are
// interned on both sides in the usual case, so identity is tried first.
Py_ssize_t find_keyword(PyObject* parameter, PyObject* kwnames) noexcept {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == parameter) return k;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (same_name(parameter, PyTuple_GET_ITEM(kwnames, k))) return k;
    }
    return -1;
}

}  // namespace

bool FunctionAccess::bind(const FunctionSpec& s, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) noexcept {
    const Py_ssize_t n = s.nparameters_;
    const Py_ssize_t nrequired = n - ndefaults(s);
    if (nargs > n) return count_error(s.name_, nrequired, n, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t matched = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        const Py_ssize_t k = nkw ? find_keyword(s.parameter_objs_[i], kwnames) : -1;
        if (k >= 0) {
            out[i] = args[nargs + k];
            ++matched;
        } else if (i < nrequired) {
            // The first missing required parameter decides the message; the
            // number given is how many parameters came before it.
            return count_error(s.name_, nrequired, n, i);
        } else {
            out[i] = PyTuple_GET_ITEM(defaults(s), i - nrequired);
        }
    }
    if (matched == nkw) return true;

    // Some keyword did not land on a free parameter: say which, in call order.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name_);
            return false;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < n && index < 0; ++i) {
            if (same_name(s.parameter_objs_[i], key)) index = i;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name_,
                         key);
            return false;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         s.name_, key);
            return false;
        }
    }
    PyErr_SetString(PyExc_SystemError, "keyword arguments could not be bound");
    return false;
}

PyObject* FunctionAccess::vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) noexcept {
    const FunctionObject* f = as_function(callable);
    const FunctionSpec& s = *f->spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        // The common call, all arguments by position: no copy.
        if (nargs == s.nparameters_ && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
            return s.body_(f->module_dict, args);
        }
        PyObject* bound[kMaxParameters];
        if (!bind(s, args, nargs, kwnames, bound)) return nullptr;
        return s.body_(f->module_dict, bound);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in camera_api");
        return nullptr;
    }
}

PyObject* FunctionAccess::get_name(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->spec->name_obj_);
}

PyObject* FunctionAccess::get_qualname(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->spec->qualname_obj_);
}

PyObject* FunctionAccess::get_doc(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->spec->doc_obj_);
}

PyObject* FunctionAccess::get_defaults(PyObject* self, void*) noexcept {
    return new_or_none(defaults(*as_function(self)->spec));
}

PyObject* FunctionAccess::get_text_signature(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->spec->text_signature_);
}

PyObject* FunctionAccess::repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->spec->qualname_obj_,
                                self);
}

namespace {

PyObject* get_annotations(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->annotations);
}

// Reading a function through an instance binds it, as Python functions do;
// through the class (obj None or absent) it comes back unchanged.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module_dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module_dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, module_dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", FunctionAccess::get_name, nullptr, nullptr, nullptr},
    {"__qualname__", FunctionAccess::get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", FunctionAccess::get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", FunctionAccess::get_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__text_signature__", FunctionAccess::get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kImmutableFlag = Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kImmutableFlag = 0;
#endif

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(FunctionAccess::repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Not a base type: before 3.12 a subclass would lose vectorcall. Method
// descriptor: `obj.method(...)` calls it with obj first, with no bound method
// made in between; the result is the same as through __get__. Immutable, as
// Python's own function type is: an attribute set on the type would change
// every function of the module (3.9 has no such flag: make_immutable below).
PyType_Spec type_spec = {
    /* name */ "camera_api.function",
    /* basicsize */ static_cast<int>(sizeof(FunctionObject)),
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | kImmutableFlag,
    /* slots */ slots,
};

#ifndef Py_TPFLAGS_IMMUTABLETYPE
// CPython 3.9 has no flag that freezes a heap type. There the function type
// gets a metatype derived from `type` whose setattro refuses every name, with
// the text later versions give. The metatype is its own type, as `type` is,
// so that assigning to the metatype's own attributes (its __setattr__, say)
// is refused as well; calling type.__setattr__ or object.__setattr__ on
// either is refused by CPython's own check that a base's setattro is not
// applied past a C-level override.
//
// References: a type whose type is the metatype holds a counted reference to
// it, taken by make_immutable and dropped by the metatype's dealloc after
// type's dealloc (which drops none). The metatype's reference to itself is
// not counted: the record below and the types of its kind keep it alive. The
// collector never sees a type's type (type's traverse does not visit it), so
// neither reference can make it clear a live type.
PyTypeObject* immutable_type = nullptr;

int refuse_setattr(PyObject* type, PyObject* name, PyObject*) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot set %R attribute of immutable type '%s'", name,
                 reinterpret_cast<PyTypeObject*>(type)->tp_name);
    return -1;
}

void immutable_dealloc(PyObject* type) noexcept {
    PyObject* metatype = reinterpret_cast<PyObject*>(Py_TYPE(type));
    PyType_Type.tp_dealloc(type);
    if (metatype != type) Py_DECREF(metatype);
}

PyType_Slot immutable_slots[] = {
    {Py_tp_setattro, reinterpret_cast<void*>(refuse_setattr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(immutable_dealloc)},
    {0, nullptr},
};

// Not a base type. The size, the collector's flag, traverse, clear and free
// are type's own: traverse and clear are inherited only where the spec
// leaves the collector's flag out.
PyType_Spec immutable_spec = {
    /* name */ "camera_api.immutable_type",
    /* basicsize */ 0,
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT,
    /* slots */ immutable_slots,
};
#endif

// Makes attributes of the type (made by PyType_FromSpec, so its type is
// `type`) refuse to be set or deleted. True, or false with an exception set.
bool make_immutable(PyTypeObject* type) noexcept {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    (void)type;  // the flag in its spec does it
#else
    if (!immutable_type) {
        Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyType_Type)));
        PyObject* made = bases ? PyType_FromSpecWithBases(&immutable_spec, bases.get()) : nullptr;
        if (!made) return false;
        immutable_type = reinterpret_cast<PyTypeObject*>(made);
        // Its tp_new stays type's: 3.9's type_new calls the metatype's
        // tp_new unchecked, and new classes of this kind are harmless.
        Py_SET_TYPE(immutable_type, immutable_type);
    }
    Py_INCREF(immutable_type);
    Py_SET_TYPE(type, immutable_type);
#endif
    return true;
}

// "(a, b, c=0)" from the parameters and the defaults' reprs.
// May throw std::bad_alloc (the caller catches it).
PyObject* make_text_signature(PyObject* const* parameters, int n, PyObject* defaults) {
    std::string text = "(";
    const Py_ssize_t nrequired = n - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    for (int i = 0; i < n; ++i) {
        if (i) text += ", ";
        const char* name = PyUnicode_AsUTF8(parameters[i]);
        if (!name) return nullptr;
        text += name;
        if (i >= nrequired) {
            Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(defaults, i - nrequired)));
            const char* value = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
            if (!value) return nullptr;
            text += "=";
            text += value;
        }
    }
    text += ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Makes *slot from text unless an earlier load made it. False, with the
// exception set, when that fails. (No assignment inside a condition: MSVC
// warns of those at /W4.)
bool make_once(PyObject** slot, PyObject* (*make)(const char*), const char* text) noexcept {
    if (!*slot) *slot = make(text);
    return *slot != nullptr;
}

}  // namespace

bool FunctionAccess::prepare(const FunctionSpec& s) noexcept {
    if (s.text_signature_) return true;
    if (!make_once(&s.name_obj_, PyUnicode_InternFromString, s.name_) ||
        !make_once(&s.qualname_obj_, PyUnicode_InternFromString, s.qualname_) ||
        (s.doc_ && !make_once(&s.doc_obj_, PyUnicode_FromString, s.doc_))) {
        return false;
    }
    for (int i = 0; i < s.nparameters_; ++i) {
        if (!make_once(&s.parameter_objs_[i], PyUnicode_InternFromString, s.parameters_[i])) {
            return false;
        }
    }
    if (s.annotation_.parameter &&
        !make_once(&s.annotation_value_, PyUnicode_FromString, s.annotation_.value)) {
        return false;
    }
    try {
        s.text_signature_ = make_text_signature(s.parameter_objs_, s.nparameters_, defaults(s));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return s.text_signature_ != nullptr;
}

void FunctionAccess::forget(const FunctionSpec& s) noexcept {
    Py_CLEAR(s.name_obj_);
    Py_CLEAR(s.qualname_obj_);
    Py_CLEAR(s.doc_obj_);
    for (PyObject*& parameter : s.parameter_objs_) Py_CLEAR(parameter);
    Py_CLEAR(s.text_signature_);
    Py_CLEAR(s.annotation_value_);
}

bool make_function_metadata() noexcept {
    if (!function_type) {
        TRY(made, Ref::steal(PyType_FromSpec(&type_spec)));
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(made.get());
        // Objects are made only by make_function; type(f)() must not make an
        // empty one.
        type->tp_new = nullptr;
        // The offsets are for the interpreter, not attributes of every
        // function. __module__ comes from the type's name, "camera_api",
        // for the type and its objects alike.
        PyObject* dict = type->tp_dict;
        for (const char* name : {"__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"}) {
            TRY_OK(!PyDict_GetItemString(dict, name) || PyDict_DelItemString(dict, name) == 0);
        }
        PyType_Modified(type);
        TRY_OK(make_immutable(type));
        function_type = reinterpret_cast<PyTypeObject*>(made.release());
    }
    for (const FunctionSpec* s = FunctionAccess::first(); s; s = FunctionAccess::next(s)) {
        TRY_OK(FunctionAccess::prepare(*s));
    }
    return true;
}

void forget_function_metadata() noexcept {
    Py_CLEAR(function_type);
#ifndef Py_TPFLAGS_IMMUTABLETYPE
    Py_CLEAR(immutable_type);
#endif
    for (const FunctionSpec* s = FunctionAccess::first(); s; s = FunctionAccess::next(s)) {
        FunctionAccess::forget(*s);
    }
}

bool is_function_of(PyObject* obj, const FunctionSpec& spec) noexcept {
    return function_type && Py_TYPE(obj) == function_type && as_function(obj)->spec == &spec;
}

Ref make_function(const FunctionSpec& spec, PyObject* module_dict) noexcept {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return annotations;
    if (spec.annotation_.parameter) {
        PyObject* key = nullptr;
        for (int i = 0; i < spec.nparameters_ && !key; ++i) {
            if (PyUnicode_CompareWithASCIIString(spec.parameter_objs_[i],
                                                 spec.annotation_.parameter) == 0) {
                key = spec.parameter_objs_[i];
            }
        }
        if (!key || PyDict_SetItem(annotations.get(), key, spec.annotation_value_) < 0) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "annotation names no parameter");
            }
            return Ref();
        }
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) return Ref();
    f->vectorcall = FunctionAccess::vectorcall;
    f->spec = &spec;
    f->module_dict = Ref::borrow(module_dict).release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace host
