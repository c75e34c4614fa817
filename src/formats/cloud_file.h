// What a point-cloud file must hold to be whole, read from its first bytes,
// for every format Open3D writes: PCD and PLY by their headers, the text
// formats by their lines. A freshly written file is checked with this
// before it may take a capture's place. Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "formats/pcd_header.h"
#include "formats/ply.h"
#include "formats/text_formats.h"
#include "formats/text_rows.h"

namespace formats {

enum class CloudFormat { pcd, ply, xyz, pts, unknown };

// The format Open3D's writer picks for a file name ending: ".pcd", ".ply",
// ".pts", and ".xyz", ".xyzn", ".xyzrgb" (one point a line), in any case.
CloudFormat format_of_extension(const char* extension, std::size_t size) noexcept;

// What a whole file holds: at least `at_least` bytes in all, or `at_least`
// line ends from byte `from` on (a last row without its line end may have
// been cut short), and the number of points it declares.
struct Completeness {
    enum class Unit { bytes, line_ends };
    Unit unit = Unit::bytes;
    std::uint64_t at_least = 0;
    std::uint64_t from = 0;
    std::uint64_t points = 0;
};

// From the head of a file of `format` (its first `size` bytes), what the
// whole file holds. The text formats declare nothing: for them `points` is
// the number expected, and one line a point is asked for (".pts": the count
// on the first line, then a line a point). False when the head is no valid
// header of the format, or the format is unknown.
bool expected_content(CloudFormat format, const char* head, std::size_t size, std::uint64_t points,
                      Completeness* out) noexcept;

// Whether the head of a file is a PCD or PLY header that declares no points.
bool declares_no_points(const char* head, std::size_t size) noexcept;

// The check of a capture before a reader reads it, for every format Open3D
// reads by the name's ending: PCD (its header, what Open3D's reader
// decodes, its data: pcd_header.h and pcd_data_check.h), PLY (the header;
// binary: the size of all elements' records; ascii: every element's
// records, one a line, each with its properties' values: ply.h), and the
// formats without a header (text_formats.h).
class CaptureCheck {
public:
    enum class Head {
        whole,       // the header is whole and sound: check data() from data_offset()
        incomplete,  // the header goes on past the head given
        refused,     // *reason, which starts "cut short", "malformed" or "not one"
    };

    // From the first `size` bytes of a file whose name ends in extension.
    Head start(const char* extension, std::size_t extension_size, const char* head,
               std::size_t size, std::string* reason) noexcept;

    std::uint64_t data_offset() const noexcept { return offset_; }
    // A whole PCD whose fields hold some of the normals, not all three:
    // Open3D's reader must never be handed it (it ends the process); the
    // native reader reads its points, and the cloud has no normals.
    bool native_only() const noexcept { return native_only_; }
    DataCheck& data() noexcept { return *data_; }

private:
    PcdHeader pcd_;  // what the PCD data check refers to
    DataCheckPtr data_;
    std::uint64_t offset_ = 0;
    bool native_only_ = false;
};

// The cloud in a whole file of PLY or a format without a header, as
// Open3D's reader gives it, decoded from the file's bytes (PCD has its own
// reader: pcd_reader.h). For a file that CaptureCheck found whole.
class CloudFileDecoder {
public:
    // From the whole file, data[0, size), whose name ends in extension.
    // False where it is no file of those formats, or none this decodes.
    bool start(const char* extension, std::size_t extension_size, const char* data,
               std::size_t size) noexcept;

    std::uint64_t points() const noexcept { return shape_.points; }
    bool normals() const noexcept { return shape_.normals; }
    bool colours() const noexcept { return shape_.colours; }

    // Into float64 rows of three: points, and the normals and colours where
    // the file has them (nullptr otherwise). False where the data does not
    // hold the cloud whole.
    bool decode(double* points, double* normals, double* colours) const noexcept;

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool ply_ = false;
    bool counted_ = false;
    PlyLayout layout_;
    PlyCloud cloud_;
    TextCloud shape_;
};

}  // namespace formats
