/*
 * Judges point-cloud files through Python file objects: a capture before a reader reads it, the
 * reader's result afterwards, and a file just written. check_capture_before_read takes the format
 * from the name's ending, passes the file to check_capture_file and turns the reason it gives into
 * an OSError; check_capture_read later holds the reader's count against the count found there.
 * Where a check gives false, either an exception is set or a str holds the reason, and callers ask
 * PyErr_Occurred which it is. The parsing is left to the formats namespace, which is fed bytes and
 * sizes from here.
 */
#include "capture_file/check.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "host/call.h"
#include "host/error.h"
#include "host/names.h"

namespace capture_file {
namespace {

using host::Constant;
using host::Ref;

// Open3D's own headers are a few hundred bytes; other writers' are still far
// below this.
constexpr Py_ssize_t kHeadBytes = 64 * 1024;
// Data is read and judged in pieces of one MiB, so that memory use does not grow with the file and
// signals are looked at between pieces.
constexpr Py_ssize_t kChunk = 1 << 20;
// A sound header may be longer than kHeadBytes (long comments); none is
// longer than this.
constexpr Py_ssize_t kLongestHeader = 64 << 20;

const Constant st_size_name("st_size");

// Used in messages alone. The switch has no default; unknown leaves it by break and gets a text
// that still reads well after "no complete".
const char* format_name(formats::CloudFormat format) noexcept {
    switch (format) {
        case formats::CloudFormat::pcd: return "PCD";
        case formats::CloudFormat::ply: return "PLY";
        case formats::CloudFormat::xyz: return "XYZ";
        case formats::CloudFormat::pts: return "PTS";
        case formats::CloudFormat::unknown: break;
    }
    return "known point-cloud";
}

// The line ends from the file's position to its end.
bool count_line_ends(PyObject* file, std::uint64_t* count) noexcept {
    *count = 0;
    for (;;) {
        TRY(chunk, read(file, kChunk));
        const char* data = PyBytes_AS_STRING(chunk.get());
        const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
        // Empty bytes are the end of the file, the one way out with true.
        if (n == 0) return true;
        const char* const end = data + n;
        for (const char* p = data; p < end; ++p) {
            // memchr jumps to the next line break and the loop's ++p steps past it: in "a\nb\n" p
            // stops at 1 and 3, which counts 2. With none left p is null and must leave the loop
            // before ++p.
            p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!p) break;
            ++*count;
        }
        // Lets Ctrl-C end a long count: the handler's KeyboardInterrupt makes this return false.
        TRY_OK(PyErr_CheckSignals() == 0);
    }
}

// Asks the open descriptor, not the name, so the size is that of the very file being checked, and
// the file's position stays where it is.
bool file_size(const Modules& m, PyObject* file, std::uint64_t* size) noexcept {
    TRY(fd, host::call_method(file, host::fileno_name));
    TRY(st, host::call_method(m.os.get(), host::fstat_name, fd.get()));
    TRY(value, host::attr(st.get(), st_size_name));
    *size = PyLong_AsUnsignedLongLong(value.get());
    // The conversion's error value is also a possible number, so only the exception tells a
    // failure.
    return !PyErr_Occurred();
}

}  // namespace

// Three gates, the cheapest first: a header that parses, its point count against points, then the
// amount of data. For a unit of bytes the file's size settles the last one without reading on;
// otherwise the line breaks are counted up to the end.
bool check_whole(const Modules& m, PyObject* file, formats::CloudFormat format, Py_ssize_t points,
                 Ref* reason) noexcept {
    // Only the first 64 KiB are offered to the parser; unlike in check_capture_file, the head does
    // not grow.
    TRY(head, read(file, kHeadBytes));
    const char* text = PyBytes_AS_STRING(head.get());
    const auto head_size = static_cast<std::size_t>(PyBytes_GET_SIZE(head.get()));
    formats::Completeness whole;
    if (!formats::expected_content(format, text, head_size, static_cast<std::uint64_t>(points),
                                   &whole)) {
        *reason = Ref::steal(PyUnicode_FromFormat("the written file has no complete %s header",
                                                  format_name(format)));
        return false;
    }
    if (whole.points != static_cast<std::uint64_t>(points)) {
        *reason =
            Ref::steal(PyUnicode_FromFormat("the written file holds %llu points, the cloud %zd",
                                            static_cast<unsigned long long>(whole.points), points));
        return false;
    }
    if (whole.unit == formats::Completeness::Unit::bytes) {
        std::uint64_t size = 0;
        TRY_OK(file_size(m, file, &size));
        // at_least is a lower bound: with 1000 needed, 1000 or 1200 bytes pass and 999 are
        // reported as cut short.
        if (size >= whole.at_least) return true;
        *reason = Ref::steal(PyUnicode_FromFormat(
            "the written file was cut short: %llu of %llu bytes; is the disk full?",
            static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(whole.at_least)));
        return false;
    }
    // Every row ends in a line break, the last one too: a row without one
    // may have been cut short.
    TRY(offset, Ref::steal(PyLong_FromUnsignedLongLong(whole.from)));
    // Reading the head moved the position, so without this seek the line breaks inside the head
    // would not be counted.
    TRY_DROP(host::call_method(file, host::seek_name, offset.get()));
    std::uint64_t rows = 0;
    TRY_OK(count_line_ends(file, &rows));
    // With at_least 3, rows "a\nb\nc" hold two breaks and are reported as 2 of 3 lines.
    if (rows >= whole.at_least) return true;
    *reason = Ref::steal(PyUnicode_FromFormat(
        "the written file was cut short: %llu of %llu lines; is the disk full?",
        static_cast<unsigned long long>(rows), static_cast<unsigned long long>(whole.at_least)));
    return false;
}

// Works in two stages on one open file. start() is given a growing head until it reaches a
// verdict; then the data after the header goes through the DataCheck, and finish() gets its
// length. *points and *native_only are set only once the data has passed.
bool check_capture_file(const Modules& m, PyObject* path, const char* extension,
                        Py_ssize_t extension_size, std::uint64_t* points, bool* native_only,
                        Ref* reason, OpenFile* checked) noexcept {
    OpenFile f = OpenFile::open(m, path, host::read_binary_mode);
    TRY_OK(f);
    formats::CaptureCheck check;
    std::string why;
    TRY(head, read(f.get(), kHeadBytes));
    const auto ext_size = static_cast<std::size_t>(extension_size);
    formats::CaptureCheck::Head verdict;
    // The head grows, twice as long each round, until the header ends in it.
    for (;;) {
        verdict = check.start(extension, ext_size, PyBytes_AS_STRING(head.get()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(head.get())), &why);
        if (verdict != formats::CaptureCheck::Head::incomplete) break;
        const Py_ssize_t have = PyBytes_GET_SIZE(head.get());
        // Doubling from 64 KiB reaches this limit of 64 MiB after ten rounds. It keeps a file
        // whose header never ends from being read whole into memory.
        if (have >= kLongestHeader) {
            *reason = Ref::steal(PyUnicode_FromFormat(
                "malformed: its header does not end within its first %zd bytes", have));
            return false;
        }
        // Asks for as much again as is held, since start() gets the whole head anew each round:
        // growing by a fixed step would make a long header cost far more.
        TRY(more, read(f.get(), have));
        if (PyBytes_GET_SIZE(more.get()) == 0) {
            *reason = Ref::steal(PyUnicode_FromFormat(
                "cut short: the file ends inside its header, after %zd bytes", have));
            return false;
        }
        head = Ref::steal(PyNumber_Add(head.get(), more.get()));
        TRY_OK(head);
    }
    if (verdict == formats::CaptureCheck::Head::whole) {
        formats::DataCheck& data = check.data();
        const std::uint64_t offset = check.data_offset();
        const auto head_size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(head.get()));
        // The first read usually took data along with the header, and that part is fed first. With
        // an offset of 200 and a head of 65536 bytes, 65336 go in here and the loop below goes on
        // at position 65536, so no byte is skipped or fed twice.
        if (data.wants_bytes() && offset < head_size) {
            data.feed(PyBytes_AS_STRING(head.get()) + offset,
                      static_cast<std::size_t>(head_size - offset));
        }
        // The head may be many MiB by now and is not needed while the data is read.
        head.reset();
        // Skipped where the check wants no bytes, and left early once it is done; finish() then
        // judges with the size.
        while (data.wants_bytes() && !data.done()) {
            TRY(chunk, read(f.get(), kChunk));
            if (PyBytes_GET_SIZE(chunk.get()) == 0) break;
            data.feed(PyBytes_AS_STRING(chunk.get()),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.get())));
            TRY_OK(PyErr_CheckSignals() == 0);
        }
        std::uint64_t size = 0;
        TRY_OK(file_size(m, f.get(), &size));
        // The subtraction is unsigned: for a file of 150 bytes with an offset of 200 it would wrap
        // to a huge length, so such a file counts as holding 0 bytes of data.
        if (data.finish(size > offset ? size - offset : 0, &why)) {
            *points = data.points();
            *native_only = check.native_only();
            // The move leaves f empty, so nothing is closed here and the caller becomes the one to
            // close the file.
            if (checked) {
                *checked = std::move(f);
                return true;
            }
            return f.close();
        }
        // Closed by hand, so that a failing close comes out as an exception instead of being
        // dropped by the destructor.
        TRY_OK(f.close());
    }
    *reason =
        Ref::steal(PyUnicode_FromStringAndSize(why.data(), static_cast<Py_ssize_t>(why.size())));
    return false;
}

namespace {

// Kept apart from read_head so that a failure of the open, the read or the close passes through
// the one name_os_error there.
bool read_head_of(const Modules& m, PyObject* path, Head* head) noexcept {
    OpenFile f = OpenFile::open(m, path, host::read_binary_mode);
    TRY_OK(f);
    TRY(bytes, read(f.get(), kHeadBytes));
    TRY_OK(f.close());
    const char* text = PyBytes_AS_STRING(bytes.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));
    head->declares_no_points = formats::declares_no_points(text, size);
    return true;
}

}  // namespace

bool read_head(const Modules& m, PyObject* path, Head* head) noexcept {
    return read_head_of(m, path, head) || host::name_os_error(path);
}

Ref inspect_capture(const Modules& m, PyObject* file_path) noexcept {
    // A name (str, bytes, os.PathLike), as the reader takes: os.stat would
    // take an int for an open file descriptor.
    TRY_DROP(host::call_method(m.os.get(), host::fspath_name, file_path));
    Ref st = stat(m, file_path);
    if (!st) {
        // Only a missing file is reworded, to say where the name came from; any other error of
        // os.stat goes on unchanged with the empty st.
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            PyErr_Clear();
            host::raise_os_error(
                PyExc_FileNotFoundError, ENOENT,
                "the capture library reported a point-cloud file that does not exist", file_path);
        }
        return st;
    }
    TRY(mode, host::attr(st.get(), host::st_mode_name));
    const long bits = PyLong_AsLong(mode.get());
    if (bits == -1 && PyErr_Occurred()) return Ref();
    // The file type bits of st_mode, in octal: 0100644 & 0170000 is 0100000, a regular file, and
    // 0040755 gives 0040000, a folder. os.stat follows links, so a link to a regular file passes.
    constexpr long kFileType = 0170000, kRegular = 0100000, kFolder = 0040000;
    if ((bits & kFileType) == kFolder) {
        host::raise_os_error(PyExc_IsADirectoryError, EISDIR,
                             "the capture library reported a folder, not a point-cloud file",
                             file_path);
        return Ref();
    }
    if ((bits & kFileType) != kRegular) {
        host::raise_os_error(
            PyExc_OSError, EINVAL,
            "the capture library reported a point-cloud file that is not a regular "
            "file",
            file_path);
        return Ref();
    }
    return st;
}

bool check_capture_before_read(const Modules& m, PyObject* file_path, std::uint64_t* points,
                               bool* native_only, OpenFile* checked) noexcept {
    *native_only = false;
    TRY(name, decoded(m, file_path));
    Ref extension;
    formats::CloudFormat format = formats::CloudFormat::unknown;
    TRY_OK(extension_of(m, name.get(), &extension, &format));
    Ref why;
    if (format == formats::CloudFormat::unknown) {
        // Open3D's reader says only "unknown file extension" and gives an
        // empty cloud.
        why = Ref::steal(
            PyUnicode_GetLength(extension.get()) == 0
                ? PyUnicode_FromFormat("its name %R has no ending, from which the reader takes the "
                                       "format",
                                       name.get())
                : PyUnicode_FromFormat(
                      "its name ends in %R, which is no point-cloud format the reader "
                      "knows (.pcd, .ply, .pts, .xyz, .xyzn, .xyzrgb, in any case)",
                      extension.get()));
    } else {
        Py_ssize_t size = 0;
        // The text belongs to the extension str, which must stay held until the check returns.
        const char* ext = PyUnicode_AsUTF8AndSize(extension.get(), &size);
        TRY_OK(ext);
        if (check_capture_file(m, file_path, ext, size, points, native_only, &why, checked)) {
            return true;
        }
        // With an exception set the file could not be read, and the error goes out with its path.
        // Otherwise why holds a phrase made to follow "it is", such as "cut short: ...".
        if (PyErr_Occurred()) return host::name_os_error(file_path);
        TRY_OK(why);
        why = Ref::steal(PyUnicode_FromFormat("it is %U", why.get()));
    }
    TRY_OK(why);
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "the capture holds no readable point cloud: %U; it is left as it was", why.get()));
    TRY_OK(text);
    return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
}

bool check_capture_read(const Modules& m, PyObject* file_path, Py_ssize_t points,
                        std::uint64_t declared) noexcept {
    if (static_cast<std::uint64_t>(points) != declared) {
        // Open3D's reader says only "Read ... failed" and keeps what it had.
        Ref text = Ref::steal(PyUnicode_FromFormat(
            "the capture holds no readable point cloud: the reader gave %zd points where the file "
            "holds %llu (its read failed); it is left as it was",
            points, static_cast<unsigned long long>(declared)));
        TRY_OK(text);
        return host::raise_os_error(PyExc_OSError, EIO, text.get(), file_path);
    }
    // From here both counts are 0, and two zeros agreeing proves little, so the file's own header
    // must say that it holds no points.
    if (points != 0) return true;
    Head head;
    if (read_head(m, file_path, &head) && head.declares_no_points) return true;
    return host::raise_os_error(PyExc_OSError, EIO,
                                "the capture holds no readable point cloud: the reader found no "
                                "points in it, and it declares none in no header it can have",
                                file_path);
}

}  // namespace capture_file
