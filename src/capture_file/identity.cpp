#include "capture_file/identity.h"

#include <cstdio>
#include <string>

#include "host/call.h"
#include "host/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant normcase_name("normcase");

// 64-bit FNV-1a: a collision only makes two files share one lock.
std::uint64_t hash_of(const std::string& data) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Appends the device and inode of os.stat result st to *key.
bool append_identity(PyObject* st, std::string* key) noexcept {
    for (const Constant* field : {&host::st_dev_name, &host::st_ino_name}) {
        TRY(value, host::attr(st, *field));
        const unsigned long long n = PyLong_AsUnsignedLongLongMask(value.get());
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        for (int i = 0; i < 8; ++i) key->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    return true;
}

bool append_bytes(PyObject* bytes, std::string* key) noexcept {
    if (!PyBytes_Check(bytes)) {
        PyErr_Format(PyExc_TypeError, "os.fsencode gave %.100s, not bytes",
                     Py_TYPE(bytes)->tp_name);
        return false;
    }
    key->append(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    return true;
}

// os.stat(path), or an empty Ref with no exception set where there is no
// such file (nor folder) to look at.
Ref stat_if_there(const Modules& m, PyObject* path, bool* failed) noexcept {
    *failed = false;
    Ref st = stat(m, path);
    if (!st) {
        if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
        } else {
            *failed = true;
        }
    }
    return st;
}

}  // namespace

void hex_of(std::uint64_t h, char out[17]) noexcept {
    std::snprintf(out, 17, "%016llx", static_cast<unsigned long long>(h));
}

bool identity_of(const Modules& m, PyObject* path, Identity* id, bool resolved,
                 bool links) noexcept {
    *id = Identity();
    Ref name = host::call_method(m.os.get(), host::fspath_name, path);
    Ref real;
    if (name && resolved) {
        real = std::move(name);
    } else if (name) {
        real = real_path(m, name.get());
    }
    if (!real) {
        // No name (TypeError) or none the OS takes (ValueError for a NUL):
        // nothing to lock. An interrupt goes on as it is.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();
        return true;
    }
    TRY(parts, split(m, real.get()));
    if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "os.path.split gave no pair");
        return false;
    }
    PyObject* folder = PyTuple_GET_ITEM(parts.get(), 0);
    Ref leaf = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1));
#ifdef _WIN32
    // realpath gives an existing file's long name; case folded, as NTFS
    // compares names.
    leaf = host::call_method(m.os_path.get(), normcase_name, leaf.get());
    TRY_OK(leaf);
#endif
    std::string key = "n";
    bool failed = false;
    Ref folder_stat = stat_if_there(m, folder, &failed);
    TRY_OK(!failed);
    if (folder_stat) {
        TRY_OK(append_identity(folder_stat.get(), &key));
    } else {
        // No folder to look at (the library may make it): its real path.
        key = "p";
        leaf = Ref::borrow(real.get());
    }
    TRY(leaf_bytes, host::call_method(m.os.get(), host::fsencode_name, leaf.get()));
    TRY_OK(append_bytes(leaf_bytes.get(), &key));
    id->name = hash_of(key);
    id->named = true;
    if (!links) return true;
    Ref file_stat = stat_if_there(m, real.get(), &failed);
    TRY_OK(!failed);
    if (file_stat) {
        TRY(nlink, host::attr(file_stat.get(), host::st_nlink_name));
        const long count = PyLong_AsLong(nlink.get());
        if (count == -1 && PyErr_Occurred()) return false;
        if (count > 1) {
            std::string own = "i";
            TRY_OK(append_identity(file_stat.get(), &own));
            id->file = hash_of(own);
            id->linked = true;
        }
    }
    return true;
}

}  // namespace capture_file
