/*
 * Does the file work of a capture, mostly by calling Python's os, io and tempfile through a
 * Modules object, which Modules::import must have filled first. TempFile owns a path and deletes
 * the file, OpenFile owns a Python file object and closes it; both pass ownership on by move and
 * keep an exception already set while they clean up. copy_over writes one file over another in
 * place, with the first bytes written last. Off Windows, join, split, splitext and real_path
 * handle plain str paths in C++ and leave other paths to os.path.
 */
#include "capture_file/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

const Constant tempfile_name("tempfile");
const Constant urandom_name("urandom");
const Constant flush_name("flush");
const Constant fsync_name("fsync");
const Constant readinto_name("readinto");
// What same_identity compares: device and inode say which file it is, size and modification time
// whether it has been written to since.
const Constant identity_fields([] {
    return Py_BuildValue("(ssss)", "st_dev", "st_ino", "st_size", "st_mtime_ns");
});
// Read and write for the owner alone: given to a new temporary file, and again by remove() before
// it unlinks one.
const Constant owner_writable([] { return PyLong_FromLong(0600); });
// tempfile's flags for a new file: made here, never opened if it is there,
// no link followed, not inherited, binary on Windows.
const Constant* const create_flags[] = {&host::O_RDWR_name,      &host::O_CREAT_name,
                                        &host::O_EXCL_name,      &host::O_NOFOLLOW_name,
                                        &host::O_NOINHERIT_name, &host::O_BINARY_name};
// tempfile's names: eight characters of these.
constexpr char kNameCharacters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
// sizeof counts the closing NUL, which must not get into a name: 37 characters remain.
constexpr std::size_t kNameCharacterCount = sizeof kNameCharacters - 1;
constexpr int kNameLength = 8;
// There are 37^8 names, about 3.5 trillion, so a second attempt is rare; the limit keeps make()
// from looping forever.
constexpr int kNameAttempts = 100;
const Constant name_bytes([] { return PyLong_FromLong(kNameLength); });
constexpr Py_ssize_t kChunk = 1 << 20;
// What an in-place copy blanks first and writes last: more than any header
// a writer here writes, and never less than its first line.
constexpr Py_ssize_t kHead = 4096;
const Constant zero([] { return PyLong_FromLong(0); });

Ref new_file_flags(const Modules& m) noexcept {
    long flags = 0;
    TRY_OK(os_flags(m, create_flags, sizeof create_flags / sizeof create_flags[0], &flags));
    return Ref::steal(PyLong_FromLong(flags));
}

// prefix, kNameLength random name characters, suffix.
Ref random_name(const Modules& m, PyObject* prefix, PyObject* suffix) noexcept {
    TRY(random, host::call_method(m.os.get(), urandom_name, name_bytes.get()));
    // The loop below reads kNameLength bytes straight from the object's memory, so both type and
    // length must be right first.
    if (!PyBytes_Check(random.get()) || PyBytes_GET_SIZE(random.get()) != kNameLength) {
        PyErr_Format(PyExc_TypeError, "os.urandom(%d) gave no %d bytes", kNameLength, kNameLength);
        return Ref();
    }
    // One place more than the characters, zeroed, so that %s finds its end.
    char name[kNameLength + 1] = {0};
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(random.get()));
    // A byte of 40 gives index 40 % 37 = 3, the letter d. Two names may come out alike; O_EXCL in
    // make() then refuses the second.
    for (int i = 0; i < kNameLength; ++i) name[i] = kNameCharacters[bytes[i] % kNameCharacterCount];
    return Ref::steal(PyUnicode_FromFormat("%U%s%U", prefix, name, suffix));
}

}  // namespace

Ref import(const Constant& name) noexcept {
    // A module already loaded is taken from sys.modules without running the import machinery. Null
    // with no exception means that it is not loaded yet; null with one is a failure and is
    // returned as such.
    Ref loaded = Ref::steal(PyImport_GetModule(name.get()));
    if (loaded || PyErr_Occurred()) return loaded;
    return Ref::steal(PyImport_Import(name.get()));
}

bool os_flags(const Modules& m, const Constant* const* names, std::size_t count,
              long* flags) noexcept {
    *flags = 0;
    // A module's flags are its dictionary's: looked up there, a flag this
    // platform lacks (O_BINARY, O_NOINHERIT off Windows) costs no
    // AttributeError.
    PyObject* names_of_os = PyModule_Check(m.os.get()) ? PyModule_GetDict(m.os.get()) : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        Ref value;
        if (names_of_os) {
            // The dictionary only lends its value, so a reference is taken. Null means either a
            // missing key, which adds no bits, or a failure, which has an exception set.
            value = Ref::borrow(PyDict_GetItemWithError(names_of_os, names[i]->get()));
            if (!value && PyErr_Occurred()) return false;
            if (!value) continue;
        } else {
            // Where os is not a module object its attributes are asked for instead; the
            // AttributeError of a missing one is cleared below and also adds no bits.
            value = host::attr(m.os.get(), *names[i]);
        }
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        const long bits = PyLong_AsLong(value.get());
        // -1 is both a valid value and the error value, so the exception decides.
        if (bits == -1 && PyErr_Occurred()) return false;
        *flags |= bits;
    }
    return true;
}

bool Modules::import() noexcept {
    // All five are gathered in locals and moved into the members at the end, so a failure on the
    // way leaves the members as they were. The free function needs its namespace here, since this
    // method has the same name.
    TRY(os_module, capture_file::import(host::os_name));
    TRY(os_path_module, host::attr(os_module.get(), host::path_name));
    TRY(io_module, capture_file::import(host::io_name));
    TRY(tempfile_module, capture_file::import(tempfile_name));
    TRY(time_module, capture_file::import(host::time_name));
    os = std::move(os_module);
    os_path = std::move(os_path_module);
    io = std::move(io_module);
    tempfile = std::move(tempfile_module);
    time = std::move(time_module);
    return true;
}

// Recognises names as random_name builds them, where the suffix is a dot and at least one
// character without a further dot. With the prefix "tmp-" the dot must be at 12:
// "tmp-ab12cd_9.ply" passes, "tmp-ab12cd_9.tar.gz" does not.
bool is_temporary_name(const char* name, Py_ssize_t size, const char* prefix) noexcept {
    const auto n = static_cast<Py_ssize_t>(std::strlen(prefix));
    const Py_ssize_t dot = n + kNameLength;
    // The length comes first: it keeps the loop and name[dot] within name, and leaves one
    // character after the dot.
    if (size < dot + 2 || std::strncmp(name, prefix, static_cast<std::size_t>(n)) != 0)
        return false;
    for (Py_ssize_t i = n; i < dot; ++i) {
        // The count leaves out the closing NUL, so a NUL byte in name is no match.
        if (!std::memchr(kNameCharacters, name[i], kNameCharacterCount)) return false;
    }
    return name[dot] == '.' &&
           !std::memchr(name + dot + 1, '.', static_cast<std::size_t>(size - dot - 1));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // The file held so far is deleted before the other's path is taken. Assigning an object to
    // itself must therefore do nothing, or its file would be lost.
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
    TRY(folder, dir && dir != Py_None ? Ref::borrow(dir)
                                      : host::call_method(m.tempfile.get(), host::gettempdir_name));
    TRY(flags, new_file_flags(m));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        TRY(name, random_name(m, prefix, suffix));
        TRY(path, join(m, folder.get(), name.get()));
        // os.open runs no Python code once it has made the file, so no
        // KeyboardInterrupt can come between the file and its name held
        // here (tempfile.mkstemp runs some before it returns).
        Ref fd = host::call_method(m.os.get(), host::open_name, path.get(), flags.get(),
                                   owner_writable.get());
        if (!fd) {
            // Only a name already taken is worth another try; other errors, such as a folder that
            // cannot be written to, go to the caller at once.
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) return temp;
            PyErr_Clear();
            continue;
        }
        // temp gets its path only now that os.open has made the file, so an earlier return can
        // never delete a file that was there before. Only the address of m is kept, for remove(),
        // so m must outlive the TempFile.
        temp.modules_ = &m;
        temp.path_ = std::move(path);
        // Callers get a closed, empty file by name. If closing fails the file is deleted, and
        // remove() keeps the exception set for the caller.
        if (!host::call_method(m.os.get(), host::close_name, fd.get())) {
            temp.remove();
            return TempFile();
        }
        return temp;
    }
    PyErr_SetString(PyExc_FileExistsError, "no free name for a temporary file");
    return temp;
}

// Takes over a file made elsewhere without looking at the disk; from then on it is deleted just as
// one from make() is.
TempFile TempFile::adopt(const Modules& m, Ref path) noexcept {
    TempFile temp;
    temp.modules_ = &m;
    temp.path_ = std::move(path);
    return temp;
}

void TempFile::remove() noexcept {
    if (!path_) return;
    // This may run while an exception is on its way: it is set aside here, and what the calls
    // below raise is dropped.
    host::ErrorScope keep;
    PyObject* os = modules_->os.get();
    // Windows refuses to unlink a read-only file, so it is made writable first. A failure does not
    // matter: the unlink is tried anyway.
    Ref ignored = host::call_method(os, host::chmod_name, path_.get(), owner_writable.get());
    keep.drop();
    // An interrupt must not keep the file: one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ignored = host::call_method(os, host::unlink_name, path_.get());
        // Asked before keep.drop(), which clears the exception.
        const bool interrupted = !ignored && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        keep.drop();
        if (!interrupted) break;
    }
    // Let go of even when the unlink failed, so that a second call does nothing.
    path_.reset();
}

OpenFile::~OpenFile() {
    if (!file_) return;
    // An error of this close is lost. Where it matters, as after writing, call close() first and
    // look at its result.
    host::ErrorScope keep;
    close();
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (file_) {
            host::ErrorScope keep;
            close();
        }
        file_ = std::move(other.file_);
    }
    return *this;
}

OpenFile OpenFile::open(const Modules& m, PyObject* path, const Constant& mode) noexcept {
    OpenFile f;
    // On failure f stays empty with io.open's exception set, which callers find by testing f.
    f.file_ = host::call_method(m.io.get(), host::open_name, path, mode.get());
    return f;
}

bool OpenFile::close() noexcept {
    // Emptied before Python is called, so the file is not closed a second time even when its close
    // raises. Call this on an open file: an empty one gives false with no exception set.
    Ref file = std::move(file_);
    return file && host::call_method(file.get(), host::close_name);
}

Ref stat(const Modules& m, PyObject* path) noexcept {
    return host::call_method(m.os.get(), host::stat_name, path);
}

// Compares the Python objects themselves, so sizes and nanosecond times need not fit a C integer.
bool field_equals(PyObject* st, PyObject* field, PyObject* value, bool* equal) noexcept {
    TRY(mine, Ref::steal(PyObject_GetAttr(st, field)));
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
    // Stops at the first field that differs. When a field cannot be read this returns false, and
    // *same then means nothing.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(identity_fields.get()) && *same; ++i) {
        TRY_OK(same_field(a, b, PyTuple_GET_ITEM(identity_fields.get(), i), same));
    }
    return true;
}

Ref read(PyObject* file, Py_ssize_t size) noexcept {
    TRY(count, Ref::steal(PyLong_FromSsize_t(size)));
    TRY(data, host::call_method(file, host::read_name, count.get()));
    // Callers use the unchecked PyBytes macros on the result, so anything but bytes must be
    // refused here.
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "read() gave %.100s, not bytes",
                     Py_TYPE(data.get())->tp_name);
        return Ref();
    }
    return data;
}

// Calls readinto() until size bytes are in or the file ends: for 100 bytes, a call that gives 60
// is followed by one for the slice 60 to 100. True with *got below size means the file ended
// early.
bool read_into(PyObject* file, PyObject* buffer, Py_ssize_t size, Py_ssize_t* got) noexcept {
    *got = 0;
    // Slices of a memoryview share the buffer's memory, so each call writes straight into its
    // place without a copy.
    TRY(view, Ref::steal(PyMemoryView_FromObject(buffer)));
    while (*got < size) {
        TRY(rest, Ref::steal(PySequence_GetSlice(view.get(), *got, size)));
        TRY(count, host::call_method(file, readinto_name, rest.get()));
        // None: no data for now, from a non-blocking file, which no capture is.
        const Py_ssize_t n = count.get() == Py_None ? -1 : PyLong_AsSsize_t(count.get());
        if (n == -1 && PyErr_Occurred()) return false;
        // None arrives here as -1 with no exception set and is refused like a negative count. A
        // count larger than the slice would push *got past size.
        if (n < 0 || n > size - *got) {
            PyErr_Format(PyExc_OSError, "readinto() gave %R for %zd bytes", count.get(),
                         size - *got);
            return false;
        }
        if (n == 0) break;
        *got += n;
    }
    return true;
}

bool flush_to_disk(const Modules& m, PyObject* file) noexcept {
    // The flush must come before fsync: it hands Python's buffered bytes to the system, and fsync
    // can put on the disk only what the system already has.
    TRY_DROP(host::call_method(file, flush_name));
    TRY(fd, host::call_method(file, host::fileno_name));
    TRY_DROP(host::call_method(m.os.get(), fsync_name, fd.get()));
    return true;
}

// *first and *second are borrowed from result, so the caller must hold result for as long as it
// uses them.
bool pair_of(PyObject* result, const char* what, PyObject** first, PyObject** second) noexcept {
    if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(result, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(result, 1))) {
        PyErr_Format(PyExc_TypeError, "%s returned %.100s, not a pair of str", what,
                     Py_TYPE(result)->tp_name);
        return false;
    }
    *first = PyTuple_GET_ITEM(result, 0);
    *second = PyTuple_GET_ITEM(result, 1);
    return true;
}

Ref join(const Modules& m, PyObject* folder, PyObject* name) noexcept {
#ifndef _WIN32
    if (PyUnicode_CheckExact(folder) && PyUnicode_CheckExact(name)) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(folder);
        // As os.path.join does, a name that starts at the root replaces the folder: "/a" and "/b"
        // give "/b".
        if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '/') {
            return Ref::borrow(name);
        }
        // An empty folder gives the name alone, and "/tmp/" gets no second slash.
        if (size == 0 || PyUnicode_READ_CHAR(folder, size - 1) == '/') {
            return Ref::steal(PyUnicode_Concat(folder, name));
        }
        return Ref::steal(PyUnicode_FromFormat("%U/%U", folder, name));
    }
#endif
    return host::call_method(m.os_path.get(), host::join_name, folder, name);
}

Ref split(const Modules& m, PyObject* path) noexcept {
#ifndef _WIN32
    if (PyUnicode_CheckExact(path)) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(path);
        const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, size, -1);
        // -1 means there is no slash, which makes the leaf start at 0; -2 is a failure with its
        // exception set.
        if (slash == -2) return Ref();
        const Py_ssize_t leaf = slash + 1;
        // The folder without its trailing slashes, unless it is all slashes.
        Py_ssize_t end = leaf;
        while (end > 0 && PyUnicode_READ_CHAR(path, end - 1) == '/') --end;
        // "a//b" gives "a" and "b". For "/b" the loop ran down to 0, and end goes back to 1, so
        // that the folder is "/" and not empty.
        if (end == 0) end = leaf;
        TRY(head, Ref::steal(PyUnicode_Substring(path, 0, end)));
        TRY(tail, Ref::steal(PyUnicode_Substring(path, leaf, size)));
        return host::tuple(head.get(), tail.get());
    }
#endif
    return host::call_method(m.os_path.get(), host::split_name, path);
}

Ref splitext(const Modules& m, PyObject* path) noexcept {
#ifndef _WIN32
    if (PyUnicode_CheckExact(path)) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(path);
        const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, size, -1);
        const Py_ssize_t dot = PyUnicode_FindChar(path, '.', 0, size, -1);
        if (slash == -2 || dot == -2) return Ref();
        // A dot after the last slash, with something but dots before it in
        // the leaf: a leaf of leading dots alone (".pcd") has no extension.
        Py_ssize_t at = size;
        // In "dir.x/cloud" the dot at 3 lies before the slash at 5 and belongs to the folder, so
        // the extension is empty.
        if (dot > slash) {
            for (Py_ssize_t i = slash + 1; i < dot; ++i) {
                if (PyUnicode_READ_CHAR(path, i) != '.') {
                    at = dot;
                    break;
                }
            }
        }
        TRY(stem, Ref::steal(PyUnicode_Substring(path, 0, at)));
        TRY(ext, Ref::steal(PyUnicode_Substring(path, at, size)));
        return host::tuple(stem.get(), ext.get());
    }
#endif
    return host::call_method(m.os_path.get(), host::splitext_name, path);
}

#ifndef _WIN32
namespace {

// The system's realpath of text, as os.path.realpath gives it: of a file
// that exists, or of a name that nothing has yet in a folder that exists
// (its real path and the name). Empty where neither holds.
std::string system_real_path(const char* text) noexcept try {
    // Given no buffer, realpath allocates the result, which has to be released with free.
    char* resolved = ::realpath(text, nullptr);
    if (resolved) {
        std::string real(resolved);
        std::free(resolved);
        return real;
    }
    struct stat st;
    // errno is read twice, first as realpath left it, then as lstat did. A missing folder passes
    // here too, since lstat also gives ENOENT for it; the realpath of the folder below then fails.
    if (errno != ENOENT || ::lstat(text, &st) == 0 || errno != ENOENT) return std::string();
    // No entry of that name at all (a link that leads nowhere is one).
    const char* slash = std::strrchr(text, '/');
    const std::string leaf = slash ? slash + 1 : text;
    // These endings name a folder, not a new entry in one, and cannot simply be put after the
    // folder's real path.
    if (leaf.empty() || leaf == "." || leaf == "..") return std::string();
    // For "/new.ply" the slash is the first character, and one character is kept to give "/"; a
    // bare name lies in the current folder.
    const std::string folder = slash ? std::string(text, slash == text ? 1 : slash - text) : ".";
    resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string real(resolved);
    std::free(resolved);
    // The root already ends in a slash: "/" and "new.ply" give "/new.ply".
    if (real.back() != '/') real += '/';
    return real + leaf;
} catch (...) {
    // Running out of memory also gives the empty string, since no exception may leave a noexcept
    // function; the caller then asks os.path.realpath.
    return std::string();
}

}  // namespace
#endif

Ref real_path(const Modules& m, PyObject* path) noexcept {
#ifndef _WIN32
    if (PyUnicode_CheckExact(path)) {
        TRY(name, Ref::steal(PyUnicode_EncodeFSDefault(path)));
        const char* text = PyBytes_AS_STRING(name.get());
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(name.get()));
        // A NUL is os's ValueError; a name of exactly two leading slashes
        // os.path keeps as it is, where the system's makes one.
        const bool plain =
            size > 0 && std::strlen(text) == size &&
            !(size >= 2 && text[0] == '/' && text[1] == '/' && (size == 2 || text[2] != '/'));
        if (plain) {
            // Declared outside the two macros, because they open and close a block. Other threads
            // run in between, so only text is used there, which name keeps alive.
            std::string real;
            Py_BEGIN_ALLOW_THREADS
            real = system_real_path(text);
            Py_END_ALLOW_THREADS
            if (!real.empty()) {
                return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                    real.data(), static_cast<Py_ssize_t>(real.size())));
            }
        }
    }
#endif
    // Also reached when the system's call gave nothing: Python then finds the answer or raises the
    // error.
    return host::call_method(m.os_path.get(), host::realpath_name, path);
}

Ref decoded(const Modules& m, PyObject* name) noexcept {
    // Names are matched by address, not by content, so a hit costs no call into Python, and an
    // equal name in another object is decoded anew.
    for (const Modules::Decoded& d : m.decoded) {
        if (d.name.get() == name) return Ref::borrow(d.text.get());
    }
    TRY(text, host::call_method(m.os.get(), host::fsdecode_name, name));
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "os.fsdecode gave %.100s, not str",
                     Py_TYPE(text.get())->tp_name);
        return Ref();
    }
    // The newest first; each holds its name, whose address no other takes.
    m.decoded[1] = std::move(m.decoded[0]);
    m.decoded[0] = Modules::Decoded{Ref::borrow(name), Ref::borrow(text.get())};
    return text;
}

bool extension_of(const Modules& m, PyObject* name, Ref* extension,
                  formats::CloudFormat* format) noexcept {
    // Remembers the answer for the last name, matched by address, so that asking again with the
    // same object splits nothing.
    if (m.split_name.get() != name) {
        TRY(stem_ext, splitext(m, name));
        PyObject *stem, *ext;
        TRY_OK(pair_of(stem_ext.get(), "os.path.splitext", &stem, &ext));
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(ext, &size);
        TRY_OK(text);
        m.format = formats::format_of_extension(text, static_cast<std::size_t>(size));
        m.extension = Ref::borrow(ext);
        // Set after each step that can fail: an error before this leaves the former name with its
        // own extension and format.
        m.split_name = Ref::borrow(name);
    }
    *format = m.format;
    *extension = Ref::borrow(m.extension.get());
    return true;
}

namespace {

// file.write(bytes), which must say it wrote them all: a write that reports
// fewer (a file object that does not loop over its raw writes) would leave
// a gap that no check of the file's structure sees.
bool write_whole(PyObject* file, PyObject* path, PyObject* bytes) noexcept {
    TRY(written, host::call_method(file, host::write_name, bytes));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes);
    // A result that is no int, such as None, becomes -1 without an exception and is refused below
    // with the short counts.
    const Py_ssize_t count = PyLong_Check(written.get()) ? PyLong_AsSsize_t(written.get()) : -1;
    if (count == -1 && PyErr_Occurred()) return false;
    if (count == size) return true;
    Ref text =
        Ref::steal(PyUnicode_FromFormat("a write of %zd bytes reported %R", size, written.get()));
    TRY_OK(text);
    return host::raise_os_error(PyExc_OSError, EIO, text.get(), path);
}

}  // namespace

bool copy_over(const Modules& m, PyObject* from, PyObject* to, bool blank_head, bool* opened,
               Interrupts interrupts) noexcept {
    if (opened) *opened = false;
    OpenFile source = OpenFile::open(m, from, host::read_binary_mode);
    TRY_OK(source);
    OpenFile target = OpenFile::open(m, to, host::read_write_binary_mode);
    TRY_OK(target);
    // Set before the first write: when the copy fails, false tells the caller that nothing was
    // written to the target, true that its bytes may have changed.
    if (opened) *opened = true;
    Ref head;
    // With blank_head, 10000 bytes go over as 4096 zeros, then the other 5904, then the cut to
    // length, and at last the real first 4096. A copy stopped before that last step leaves a file
    // that starts with zeros instead of a header.
    if (blank_head) {
        head = read(source.get(), kHead);
        TRY_OK(head);
        // The new bytes object is not initialised, hence the memset. It is as long as what was
        // read, so a source of 100 bytes blanks 100.
        TRY(blank, Ref::steal(PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(head.get()))));
        std::memset(PyBytes_AS_STRING(blank.get()), 0,
                    static_cast<std::size_t>(PyBytes_GET_SIZE(blank.get())));
        TRY_OK(write_whole(target.get(), to, blank.get()));
        // The zeros must be on the disk before any data follows, or a power cut could leave the
        // old header in front of new data.
        TRY_OK(flush_to_disk(m, target.get()));
    }
    for (;;) {
        // Both files stand just after the head here, or at 0 without blank_head, so the chunks
        // land at the offset they came from.
        TRY(chunk, read(source.get(), kChunk));
        if (PyBytes_GET_SIZE(chunk.get()) == 0) break;
        TRY_OK(write_whole(target.get(), to, chunk.get()));
        if (interrupts == Interrupts::stop) TRY_OK(PyErr_CheckSignals() == 0);
    }
    // Without an argument truncate cuts at the current position, which removes the tail of a
    // longer former content.
    TRY_DROP(host::call_method(target.get(), host::truncate_name));
    // The data has to be on the disk before the real head is written, since that head makes the
    // file look whole.
    TRY_OK(flush_to_disk(m, target.get()));
    if (blank_head) {
        TRY_DROP(host::call_method(target.get(), host::seek_name, zero.get()));
        TRY_OK(write_whole(target.get(), to, head.get()));
        TRY_OK(flush_to_disk(m, target.get()));
    }
    // The target's close comes first and is checked, as it may still report a failed write.
    TRY_OK(target.close());
    return source.close();
}

}  // namespace capture_file
