// The PCD header, parsed in full, and what Open3D's reader makes of it. One
// parser for every use: the head of a capture before anything reads it, a
// written file before it may take the capture's place, a native reader (the
// data against the header: pcd_data_check.h). Pure C++: no Python here.
//
// The header is taken as the format defines it, strictly: its lines in the
// format's order (VERSION, FIELDS, SIZE, TYPE, COUNT, WIDTH, HEIGHT,
// VIEWPOINT, POINTS, DATA), each at most once, comments ('#') and blank
// lines anywhere, no NUL byte in any line; FIELDS, SIZE, TYPE, WIDTH and DATA required, COUNT
// (ones), HEIGHT (1), VIEWPOINT (0 0 0 1 0 0 0), POINTS (WIDTH x HEIGHT)
// and VERSION optional; POINTS equal to WIDTH x HEIGHT. Laxer readers give
// other points for headers outside these rules (a COUNT line before SIZE
// shifts the fields, POINTS before WIDTH and HEIGHT is overridden by them),
// so such headers are refused, never guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace formats {

struct PcdField {
    std::string name;
    std::uint32_t size = 4;         // bytes of one value: 1, 2, 4 or 8 (F: 4 or 8)
    char type = 'F';                // 'F' real, 'I' signed, 'U' unsigned integer
    std::uint64_t count = 1;        // values of the field in one point, at least 1
    std::uint64_t offset = 0;       // bytes before it in a binary row
    std::uint64_t first_value = 0;  // values before it in an ascii row
};

enum class PcdData { ascii, binary, binary_compressed };

struct PcdHeader {
    std::string version;  // "" without a VERSION line
    std::vector<PcdField> fields;
    std::uint64_t width = 0;
    std::uint64_t height = 1;
    std::uint64_t points = 0;
    double viewpoint[7] = {0, 0, 0, 1, 0, 0, 0};
    PcdData data = PcdData::ascii;
    std::size_t header_bytes = 0;         // through the DATA line's '\n'
    std::uint64_t row_bytes = 0;          // of a binary row: SIZE x COUNT, added up
    std::uint64_t row_values = 0;         // of an ascii row: the COUNTs, added up
    std::size_t longest_line = 0;         // bytes before its '\n' of the header's longest line
    std::size_t longest_line_number = 0;  // its number, from 1

    // The field of that name, or nullptr.
    const PcdField* field(const char* name) const noexcept;
};

struct PcdRefusal {
    // The bytes end before the header does: more of the file may make it
    // whole. False: the header is malformed, whatever follows.
    bool incomplete = false;
    std::string reason;  // what is wrong, for a message
};

// Parses the PCD header at the start of text[0, size). True with *header
// set, else false with *why.
bool parse_pcd_header(const char* text, std::size_t size, PcdHeader* header,
                      PcdRefusal* why) noexcept;

// What a reader cannot take, beyond the format itself (0: no limit).
struct PcdReaderLimits {
    std::uint64_t longest_row = 0;  // bytes of an ascii row before its '\n'
    bool octal_integers = false;    // leading zeros of integers read as octal
};

// Open3D's PCD reader (0.19): it reads an ascii row in pieces of 1023 bytes
// and its integers with C's base prefixes.
PcdReaderLimits open3d_pcd_limits() noexcept;

// Whether Open3D's PCD reader (0.19) reads a file with this header right:
// it needs fields x, y and z; it decodes binary values of 1, 2 and 4 bytes
// only (8-byte fields read as zeros) and colours (rgb, rgba) of 4 bytes;
// it counts points, row bytes and values in a C int; it reads header lines
// in the pieces it reads ascii rows in, each piece a line of its own (the
// rest of a long comment is read as a header line, the '\n' of a DATA line
// that fills a piece as the data's first byte). True, or false with
// *reason saying what it cannot do.
bool open3d_reads_pcd(const PcdHeader& header, std::string* reason) noexcept;

// Whether the header's fields hold some of normal_x normal_y normal_z but
// not all three, on which Open3D's reader ends the process; *present (when
// given) the ones it holds, in the header's order. May throw
// std::bad_alloc.
bool some_normals(const PcdHeader& header, std::string* present);

// open3d_reads_pcd for the header with its normal fields taken as fields
// the cloud does not take: for a file whose normals are incomplete, which
// the native reader reads without them (the cloud has none) and Open3D's
// reader is never handed.
bool open3d_reads_pcd_without_normals(const PcdHeader& header, std::string* reason) noexcept;

}  // namespace formats
