#include "pcd/files.h"

#include "host/call.h"
#include "host/error.h"

namespace pcd {
namespace {

using host::Constant;
using host::Ref;

const Constant os_name("os");
const Constant io_name("io");
const Constant tempfile_name("tempfile");
const Constant path_name("path");
const Constant mkstemp_name("mkstemp");
const Constant open_name("open");
const Constant close_name("close");
const Constant chmod_name("chmod");
const Constant unlink_name("unlink");
const Constant stat_name("stat");
const Constant read_name("read");
const Constant flush_name("flush");
const Constant fsync_name("fsync");
const Constant fileno_name("fileno");
const Constant mkstemp_keywords([] { return Py_BuildValue("(sss)", "suffix", "prefix", "dir"); });
const Constant identity_fields([] {
    return Py_BuildValue("(ssss)", "st_dev", "st_ino", "st_size", "st_mtime_ns");
});
const Constant owner_writable([] { return PyLong_FromLong(0600); });

Ref import(const Constant& name) noexcept { return Ref::steal(PyImport_Import(name.get())); }

}  // namespace

bool Modules::import() noexcept {
    TRY(os_module, pcd::import(os_name));
    TRY(os_path_module, host::attr(os_module.get(), path_name));
    TRY(io_module, pcd::import(io_name));
    TRY(tempfile_module, pcd::import(tempfile_name));
    os = std::move(os_module);
    os_path = std::move(os_path_module);
    io = std::move(io_module);
    tempfile = std::move(tempfile_module);
    return true;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        modules_ = other.modules_;
        path_ = std::move(other.path_);
    }
    return *this;
}

TempFile TempFile::make(const Modules& m, PyObject* dir, PyObject* prefix,
                        PyObject* suffix) noexcept {
    TempFile temp;
    TRY(mkstemp, host::attr(m.tempfile.get(), mkstemp_name));
    TRY(made, host::call_kw(mkstemp.get(), mkstemp_keywords, suffix, prefix, dir ? dir : Py_None));
    if (!PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) {
        PyErr_Format(PyExc_TypeError, "tempfile.mkstemp returned %.100s, not a pair",
                     Py_TYPE(made.get())->tp_name);
        return temp;
    }
    temp.modules_ = &m;
    temp.path_ = Ref::borrow(PyTuple_GET_ITEM(made.get(), 1));
    if (!host::call_method(m.os.get(), close_name, PyTuple_GET_ITEM(made.get(), 0))) {
        temp.remove();
        return TempFile();
    }
    return temp;
}

void TempFile::remove() noexcept {
    if (!path_) return;
    host::ErrorScope keep;
    PyObject* os = modules_->os.get();
    Ref ignored = host::call_method(os, chmod_name, path_.get(), owner_writable.get());
    PyErr_Clear();
    ignored = host::call_method(os, unlink_name, path_.get());
    PyErr_Clear();
    path_.reset();
}

OpenFile::~OpenFile() {
    if (!file_) return;
    host::ErrorScope keep;
    close();
}

OpenFile OpenFile::open(const Modules& m, PyObject* path, const Constant& mode) noexcept {
    OpenFile f;
    TRY(open_fn, host::attr(m.io.get(), open_name));
    f.file_ = host::call(open_fn.get(), path, mode.get());
    return f;
}

bool OpenFile::close() noexcept {
    Ref file = std::move(file_);
    return file && host::call_method(file.get(), close_name);
}

Ref stat(const Modules& m, PyObject* path) noexcept {
    return host::call_method(m.os.get(), stat_name, path);
}

bool same_identity(PyObject* a, PyObject* b, bool* same) noexcept {
    *same = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(identity_fields.get()); ++i) {
        PyObject* field = PyTuple_GET_ITEM(identity_fields.get(), i);
        TRY(x, Ref::steal(PyObject_GetAttr(a, field)));
        TRY(y, Ref::steal(PyObject_GetAttr(b, field)));
        const int equal = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        if (equal < 0) return false;
        if (!equal) *same = false;
    }
    return true;
}

Ref read(PyObject* file, Py_ssize_t size) noexcept {
    TRY(count, Ref::steal(PyLong_FromSsize_t(size)));
    TRY(data, host::call_method(file, read_name, count.get()));
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "read() gave %.100s, not bytes", Py_TYPE(data.get())->tp_name);
        return Ref();
    }
    return data;
}

bool flush_to_disk(const Modules& m, PyObject* file) noexcept {
    TRY_DROP(host::call_method(file, flush_name));
    TRY(fd, host::call_method(file, fileno_name));
    TRY_DROP(host::call_method(m.os.get(), fsync_name, fd.get()));
    return true;
}

}  // namespace pcd
