/*
 * Makes, reads, compares and removes files by calling Python's modules, with failures left as
 * Python exceptions. Modules::import() has to succeed before the other functions use its modules,
 * and a TempFile keeps a pointer to that Modules, which must therefore outlive it.
 * TempFile::make() tries random names until os.open creates a new file; from then on the object
 * removes it unless commit() lets go of the path. The read functions check what a file object
 * returns before relying on it, since it may be any Python object.
 */
#include "pcd/files.h"

#include <cstring>

#include "host/call.h"
#include "host/error.h"

namespace pcd {
namespace {

using host::Constant;
using host::Ref;

const Constant os_name("os");
const Constant io_name("io");
const Constant tempfile_name("tempfile");
const Constant time_name("time");
const Constant path_name("path");
const Constant gettempdir_name("gettempdir");
const Constant join_name("join");
const Constant urandom_name("urandom");
const Constant open_name("open");
const Constant close_name("close");
const Constant chmod_name("chmod");
const Constant unlink_name("unlink");
const Constant stat_name("stat");
const Constant read_name("read");
const Constant flush_name("flush");
const Constant fsync_name("fsync");
const Constant fileno_name("fileno");
const Constant readinto_name("readinto");
// What same_identity() compares: the first two tell which file it is, the last two whether it was
// rewritten in place.
const Constant identity_fields([] {
    return Py_BuildValue("(ssss)", "st_dev", "st_ino", "st_size", "st_mtime_ns");
});
// Octal: read and write for the owner alone. Used to create a file and again to make it removable.
const Constant owner_writable([] { return PyLong_FromLong(0600); });
// tempfile's flags for a new file: made here, never opened if it is there,
// no link followed, not inherited, binary on Windows.
const Constant create_flags[] = {Constant("O_RDWR"), Constant("O_CREAT"), Constant("O_EXCL"),
                                 Constant("O_NOFOLLOW"), Constant("O_NOINHERIT"), Constant("O_BINARY")};
// tempfile's names: eight characters of these.
constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
// Leaves out the terminating zero: 26 letters, 10 digits and "_" make 37.
constexpr std::size_t kNameCharacterCount = sizeof kNameCharacters - 1;
constexpr int kNameLength = 8;
// With 37^8, about 3.5 million million, names to draw from, a second try is already rare; the
// bound keeps the loop finite.
constexpr int kNameAttempts = 100;
const Constant name_bytes([] { return PyLong_FromLong(kNameLength); });

Ref import(const Constant& name) noexcept { return Ref::steal(PyImport_Import(name.get())); }

Ref new_file_flags(const Modules& m) noexcept {
    long flags = 0;
    TRY_OK(os_flags(m, create_flags, sizeof create_flags / sizeof create_flags[0], &flags));
    return Ref::steal(PyLong_FromLong(flags));
}

// prefix, kNameLength random name characters, suffix.
Ref random_name(const Modules& m, PyObject* prefix, PyObject* suffix) noexcept {
    TRY(random, host::call_method(m.os.get(), urandom_name, name_bytes.get()));
    // The function is looked up at each call and may have been replaced, so type and length are
    // checked before the bytes are indexed.
    if (!PyBytes_Check(random.get()) || PyBytes_GET_SIZE(random.get()) != kNameLength) {
        PyErr_Format(PyExc_TypeError, "os.urandom(%d) gave no %d bytes", kNameLength, kNameLength);
        return Ref();
    }
    // One element more than the name, zero-filled, so that "%s" below finds an end.
    char name[kNameLength + 1] = {0};
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(random.get()));
    // One byte picks one character: 40 % 37 is 3, which gives 'd'.
    for (int i = 0; i < kNameLength; ++i) name[i] = kNameCharacters[bytes[i] % kNameCharacterCount];
    return Ref::steal(PyUnicode_FromFormat("%U%s%U", prefix, name, suffix));
}

}  // namespace

bool os_flags(const Modules& m, const Constant* names, std::size_t count, long* flags) noexcept {
    *flags = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Ref value = host::attr(m.os.get(), names[i]);
        if (!value) {
            // A flag this platform lacks, such as O_BINARY outside Windows, adds no bits; any
            // other error ends the call.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        const long bits = PyLong_AsLong(value.get());
        // -1 can also be a real value, so the exception decides.
        if (bits == -1 && PyErr_Occurred()) return false;
        *flags |= bits;
    }
    return true;
}

bool Modules::import() noexcept {
    // All five are held in locals first, so a failed import leaves the members as they were.
    TRY(os_module, pcd::import(os_name));
    TRY(os_path_module, host::attr(os_module.get(), path_name));
    TRY(io_module, pcd::import(io_name));
    TRY(tempfile_module, pcd::import(tempfile_name));
    TRY(time_module, pcd::import(time_name));
    os = std::move(os_module);
    os_path = std::move(os_path_module);
    io = std::move(io_module);
    tempfile = std::move(tempfile_module);
    time = std::move(time_module);
    return true;
}

bool is_temporary_name(const char* name, Py_ssize_t size, const char* prefix) noexcept {
    const auto n = static_cast<Py_ssize_t>(std::strlen(prefix));
    const Py_ssize_t dot = n + kNameLength;
    // At least one character must follow the dot. With the prefix "tmp", dot is 11 and the
    // shortest name has 13 characters, as in "tmpabcdefgh.p". Testing the size first also keeps
    // the reads below within name.
    if (size < dot + 2 || std::strncmp(name, prefix, static_cast<std::size_t>(n)) != 0) return false;
    for (Py_ssize_t i = n; i < dot; ++i) {
        if (!std::memchr(kNameCharacters, name[i], kNameCharacterCount)) return false;
    }
    return name[dot] == '.' && !std::memchr(name + dot + 1, '.', static_cast<std::size_t>(size - dot - 1));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held until now is removed before its path is overwritten, or nothing would
        // remove it later. The test above keeps self-assignment from deleting the file.
        remove();
        modules_ = other.modules_;
        path_ = std::move(other.path_);
    }
    return *this;
}

TempFile TempFile::make(const Modules& m, PyObject* dir, PyObject* prefix,
                        PyObject* suffix) noexcept {
    TempFile temp;
    TRY(folder, dir && dir != Py_None ? Ref::borrow(dir)
                                      : host::call_method(m.tempfile.get(), gettempdir_name));
    TRY(flags, new_file_flags(m));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        TRY(name, random_name(m, prefix, suffix));
        TRY(path, host::call_method(m.os_path.get(), join_name, folder.get(), name.get()));
        // os.open runs no Python code once it has made the file, so no
        // KeyboardInterrupt can come between the file and its name held
        // here (tempfile.mkstemp runs some before it returns).
        Ref fd = host::call_method(m.os.get(), open_name, path.get(), flags.get(), owner_writable.get());
        if (!fd) {
            // Only a taken name leads to another try. On other errors temp is still empty, so
            // returning it removes nothing and the exception stays set.
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return temp;
            PyErr_Clear();
            continue;
        }
        // Ownership starts here, right after the file exists, so that each later way out can
        // remove it.
        temp.modules_ = &m;
        temp.path_ = std::move(path);
        // Only the name is wanted, not the descriptor. When closing fails the file goes too, and
        // remove() keeps the exception for the caller.
        if (!host::call_method(m.os.get(), close_name, fd.get())) {
            temp.remove();
            return TempFile();
        }
        return temp;
    }
    PyErr_SetString(PyExc_FileExistsError, "no free name for a temporary file");
    return temp;
}

TempFile TempFile::adopt(const Modules& m, Ref path) noexcept {
    TempFile temp;
    temp.modules_ = &m;
    temp.path_ = std::move(path);
    return temp;
}

void TempFile::remove() noexcept {
    // Empty by default, after commit() and after an earlier remove(), so repeated calls do
    // nothing.
    if (!path_) return;
    host::ErrorScope keep;
    PyObject* os = modules_->os.get();
    Ref ignored = host::call_method(os, chmod_name, path_.get(), owner_writable.get());
    // A failed chmod does not matter by itself: its error is dropped and the unlink is tried all
    // the same.
    keep.drop();
    // An interrupt must not keep the file: one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ignored = host::call_method(os, unlink_name, path_.get());
        // Must be read before drop() clears the exception. Other failures, such as a file already
        // gone, are not tried again.
        const bool interrupted = !ignored && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        keep.drop();
        if (!interrupted) break;
    }
    // Forgotten even when the unlink failed, so the destructor does not start over.
    path_.reset();
}

OpenFile::~OpenFile() {
    if (!file_) return;
    // close() runs Python code and may fail; a destructor has no way to report that, and an
    // exception set earlier must survive it.
    host::ErrorScope keep;
    close();
}

OpenFile OpenFile::open(const Modules& m, PyObject* path, const Constant& mode) noexcept {
    OpenFile f;
    f.file_ = host::call_method(m.io.get(), open_name, path, mode.get());
    return f;
}

bool OpenFile::close() noexcept {
    // Moved out before the call, so that a close that fails is not repeated by the destructor.
    Ref file = std::move(file_);
    return file && host::call_method(file.get(), close_name);
}

Ref stat(const Modules& m, PyObject* path) noexcept {
    return host::call_method(m.os.get(), stat_name, path);
}

bool field_equals(PyObject* st, PyObject* field, PyObject* value, bool* equal) noexcept {
    TRY(mine, Ref::steal(PyObject_GetAttr(st, field)));
    // Gives -1 when the comparison itself raises, otherwise 0 or 1.
    const int same = PyObject_RichCompareBool(mine.get(), value, Py_EQ);
    if (same < 0) return false;
    *equal = same != 0;
    return true;
}

bool same_field(PyObject* a, PyObject* b, PyObject* field, bool* equal) noexcept {
    TRY(value, Ref::steal(PyObject_GetAttr(b, field)));
    return field_equals(a, field, value.get(), equal);
}

bool same_identity(PyObject* a, PyObject* b, bool* same) noexcept {
    *same = true;
    // Stops at the first field that differs; the later ones are not fetched.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(identity_fields.get()) && *same; ++i) {
        TRY_OK(same_field(a, b, PyTuple_GET_ITEM(identity_fields.get(), i), same));
    }
    return true;
}

Ref read(PyObject* file, Py_ssize_t size) noexcept {
    TRY(count, Ref::steal(PyLong_FromSsize_t(size)));
    TRY(data, host::call_method(file, read_name, count.get()));
    // A file opened in text mode would give str, and callers use the PyBytes macros, which do not
    // check the type. Fewer bytes than asked for are accepted, and none means the end of the file.
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "read() gave %.100s, not bytes", Py_TYPE(data.get())->tp_name);
        return Ref();
    }
    return data;
}

bool read_into(PyObject* file, PyObject* buffer, Py_ssize_t size, Py_ssize_t* got) noexcept {
    *got = 0;
    // Slices of a memoryview share the buffer's memory, so readinto() writes straight into place.
    // With size 10 and 4 bytes held, the next slice covers bytes 4 to 9.
    TRY(view, Ref::steal(PyMemoryView_FromObject(buffer)));
    while (*got < size) {
        TRY(rest, Ref::steal(PySequence_GetSlice(view.get(), *got, size)));
        TRY(count, host::call_method(file, readinto_name, rest.get()));
        // None: no data for now, from a non-blocking file, which no capture is.
        const Py_ssize_t n = count.get() == Py_None ? -1 : PyLong_AsSsize_t(count.get());
        if (n == -1 && PyErr_Occurred()) return false;
        // A count above what was asked for would push *got past the end of the buffer.
        if (n < 0 || n > size - *got) {
            PyErr_Format(PyExc_OSError, "readinto() gave %R for %zd bytes", count.get(), size - *got);
            return false;
        }
        // The file ended early. The result is still true, so the caller has to compare *got with
        // size.
        if (n == 0) break;
        *got += n;
    }
    return true;
}

bool flush_to_disk(const Modules& m, PyObject* file) noexcept {
    // Must precede the fsync, which only reaches what the system already has, not bytes still in
    // the Python object's buffer.
    TRY_DROP(host::call_method(file, flush_name));
    TRY(fd, host::call_method(file, fileno_name));
    TRY_DROP(host::call_method(m.os.get(), fsync_name, fd.get()));
    return true;
}

}  // namespace pcd
