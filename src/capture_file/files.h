// Files as the write-back handles them, through Python's os, io and tempfile
// modules (so that every name the capture library may give works, on every
// platform), held by owning types that undo themselves: a temporary file
// removes itself unless committed, an open file closes on scope exit, and
// neither disturbs an exception already set.
#pragma once

#include <cstddef>

#include "host/constants.h"
#include "host/ref.h"
#include "formats/cloud_file.h"

namespace capture_file {

// The modules the file handling works through, looked up once per capture.
// Their functions are looked up on them at each call: one that a program
// (or a test) puts in a function's place is the one that runs. Two sets
// are not: off Windows, os.path's realpath, split, splitext and join of a
// str are made here (see join below), and os.fsdecode and os.path.splitext
// are called once a name within a capture (`decoded`, `extension`).
// The module named `name` as an import gives it: sys.modules's where it is
// loaded (as it is from the first capture on), without the import
// machinery's cost; else imported. Empty, with the exception set, on failure.
host::Ref import(const host::Constant& name) noexcept;

struct Modules {
    host::Ref os;
    host::Ref os_path;
    host::Ref io;
    host::Ref tempfile;
    host::Ref time;

    // True, or false with the import's exception set.
    bool import() noexcept;

    // What decoded() and extension_of() last gave, for the names a capture
    // asks about at several of its steps (the capture's own name, its real
    // path): os.fsdecode and os.path.splitext are called once a name.
    struct Decoded {
        host::Ref name, text;
    };
    mutable Decoded decoded[2];
    mutable host::Ref split_name, extension;
    mutable formats::CloudFormat format = formats::CloudFormat::unknown;
};

// A temporary file that removes itself when it goes out of scope, unless it
// was committed (it took the capture's place, or it must be kept).
class TempFile {
public:
    TempFile() noexcept = default;
    TempFile(TempFile&& other) noexcept = default;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }

    // A new file in dir (nullptr or None: the system's temporary folder)
    // named prefix, eight random characters of [a-z0-9_], suffix, made as
    // tempfile.mkstemp makes one (mode 0600, never an existing file), its
    // descriptor closed. An empty TempFile, with the exception set, on
    // failure.
    static TempFile make(const Modules& m, PyObject* dir, PyObject* prefix,
                         PyObject* suffix) noexcept;

    // Takes on the file at path (a str) as a temporary file of its own.
    static TempFile adopt(const Modules& m, host::Ref path) noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(path_); }
    PyObject* path() const noexcept { return path_.get(); }
    // Keeps the file: it is no longer this object's to remove.
    void commit() noexcept { path_.reset(); }
    // Removes the file now (made writable first: Windows refuses to remove a
    // read-only file), keeping whatever exception is set. Best effort.
    void remove() noexcept;

private:
    const Modules* modules_ = nullptr;
    host::Ref path_;
};

// Whether name (size bytes) is one that TempFile::make gives with prefix and
// an extension: prefix, the eight name characters, "." and no other dot.
bool is_temporary_name(const char* name, Py_ssize_t size, const char* prefix) noexcept;

// An open Python file object that closes when it goes out of scope, keeping
// whatever exception is set.
class OpenFile {
public:
    OpenFile() noexcept = default;
    OpenFile(OpenFile&&) noexcept = default;
    // Closes the file held, keeping whatever exception is set, and takes other's.
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // io.open(path, mode); an empty OpenFile, with the exception set, on
    // failure.
    static OpenFile open(const Modules& m, PyObject* path, const host::Constant& mode) noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(file_); }
    PyObject* get() const noexcept { return file_.get(); }
    // Closes now; true, or false with the exception set.
    bool close() noexcept;

private:
    host::Ref file_;
};

// The flags of os named by *names[0..count) that this os has, or-ed
// together into *flags. True, or false with the exception set.
bool os_flags(const Modules& m, const host::Constant* const* names, std::size_t count,
              long* flags) noexcept;

// os.stat(path)
host::Ref stat(const Modules& m, PyObject* path) noexcept;

// Whether os.stat(...) result st has value as its `field` (a str). True with
// *equal set, or false with the exception set.
bool field_equals(PyObject* st, PyObject* field, PyObject* value, bool* equal) noexcept;

// Whether two os.stat results have the same `field`; as field_equals.
bool same_field(PyObject* a, PyObject* b, PyObject* field, bool* equal) noexcept;

// Whether two os.stat results name the same file unchanged: device, inode,
// size and modification time. True with *same set, or false with the
// exception set.
bool same_identity(PyObject* a, PyObject* b, bool* same) noexcept;

// f.read(size) as bytes; an empty Ref with the exception set on failure.
host::Ref read(PyObject* file, Py_ssize_t size) noexcept;

// Reads f from its position into buffer (an object that exports `size`
// writable bytes) with f.readinto, until the buffer is full or the file
// ends: *got bytes. True, or false with the exception set.
bool read_into(PyObject* file, PyObject* buffer, Py_ssize_t size, Py_ssize_t* got) noexcept;

// Flushes f and its data to the disk (f.flush(), os.fsync(f.fileno())).
bool flush_to_disk(const Modules& m, PyObject* file) noexcept;

// *first and *second, borrowed, from result, a pair of str that `what`
// (a function's name, for the TypeError) returned.
bool pair_of(PyObject* result, const char* what, PyObject** first, PyObject** second) noexcept;

// os.path.join(folder, name), os.path.split(path) (a pair) and
// os.path.splitext(path) (a pair). Off Windows, for str arguments, made
// here as posixpath makes them, the same str; else through os.path.
host::Ref join(const Modules& m, PyObject* folder, PyObject* name) noexcept;
host::Ref split(const Modules& m, PyObject* path) noexcept;
host::Ref splitext(const Modules& m, PyObject* path) noexcept;

// os.path.realpath(path). Off Windows, for a str naming a file that exists
// (every link on the way there, no loop, no part refused), or a name nothing
// has yet in a folder that exists, the system's realpath gives the same str;
// any other name goes to os.path.realpath (a link that leads nowhere, a
// leading "//", a NUL, bytes).
host::Ref real_path(const Modules& m, PyObject* path) noexcept;

// os.fsdecode(name), checked to be a str.
host::Ref decoded(const Modules& m, PyObject* name) noexcept;

// The extension of name (a str) and the format that Open3D's reader and
// writer pick for a file of that name.
bool extension_of(const Modules& m, PyObject* name, host::Ref* extension,
                  formats::CloudFormat* format) noexcept;

// Copies the file at `from` over the file at `to`, in place: written from
// its start, cut to the new size, flushed to the disk. With blank_head, the
// first bytes (more than any header a writer here writes) are written as
// zeros first and for real last, each step on the disk before the next: a
// copy stopped part way (a kill, a power cut) leaves a file without a
// header, which no reader takes for a whole point cloud. *opened (when
// given) says whether `to` was opened for writing: if not, nothing was
// written to it. A write that reports fewer bytes than it was given is
// OSError(EIO) naming `to`. A Ctrl-C stops the copy between two chunks
// (KeyboardInterrupt) unless it is Interrupts::later: the copy that puts a
// capture's own bytes back keeps going, and the interrupt comes after.
enum class Interrupts { stop, later };
bool copy_over(const Modules& m, PyObject* from, PyObject* to, bool blank_head = false,
               bool* opened = nullptr, Interrupts interrupts = Interrupts::stop) noexcept;

}  // namespace capture_file
