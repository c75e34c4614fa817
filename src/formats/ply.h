// PLY: its header, parsed into the layout of its elements, and the check of
// its data against that layout (ascii: every element's records, one a line,
// each with its properties' values; binary: the size of all elements'
// records). Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/text_rows.h"

namespace formats {

struct PlyProperty {
    std::string name;
    bool list = false;
    Word kind = Word::real;  // of the values (a list's count is unsigned)
    char type = 'F';         // of the values: 'F' real, 'I' signed, 'U' unsigned integer
    std::uint32_t size = 4;  // bytes of one value: 1, 2, 4 or 8 (F: 4 or 8)
    char count_type = 'U';   // a list's count, likewise
    std::uint32_t count_size = 1;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

struct PlyLayout {
    bool ascii = false;
    bool big_endian = false;       // binary data, most significant byte first
    std::uint64_t vertices = 0;    // the vertex element's count
    std::uint64_t records = 0;     // the counts of all elements, added up
    std::uint64_t data_bytes = 0;  // binary: the size of all elements' records
    std::size_t header_bytes = 0;  // up to and including the end_header line's end
    std::vector<PlyElement> elements;
    bool incomplete = false;  // false returned for want of an end_header line
};

// Parses the PLY header at the start of text[0, size); false when it is no
// valid PLY header (a property line holds its type and its name, nothing
// after them: a second property on the line would shift every value) (with layout->incomplete when the bytes end before its
// end_header line), and also for a binary file with list properties (their
// size cannot be known from the header).
bool parse_ply_header(const char* text, std::size_t size, PlyLayout* layout) noexcept;

// The check of the data after the header: nullptr only when no memory is
// left. An ascii value must also be one the reader takes for its type: a
// real within the range of its float or double (NaN too), an integer within
// the range of its type, as strtol reads it.
DataCheckPtr ply_data_check(PlyLayout layout) noexcept;

// Where the cloud's values sit in a PLY file: the first element named
// "vertex", and in it the index of the property each value of the cloud
// comes from (the first one of that name), -1 for none.
struct PlyCloud {
    std::size_t vertex = 0;
    int xyz[3] = {-1, -1, -1};     // x y z, all three required
    int normal[3] = {-1, -1, -1};  // nx ny nz: all or none
    int colour[3] = {-1, -1, -1};  // red green blue: all or none, each value / 255
};

// The cloud's properties in the vertex element, where Open3D's reader reads
// them right. It counts a vertex done at its z (nz, blue), so x and y (nx and
// ny, red and green) must come before it in the record; it reads into a
// vertex's normals or colours only where all three are there; it takes a
// list of that name as a value. False with *reason (starting "malformed")
// where it would misread them. May throw std::bad_alloc.
bool ply_cloud_layout(const PlyLayout& layout, PlyCloud* cloud, std::string* reason);

// Decodes the data after the header, data[0, size), of a file whose header
// is layout and which its check found whole, into points (3 x vertices
// doubles) and, where cloud has them, normals and colours (nullptr
// otherwise), as Open3D's reader does: every value widened to float64 (an
// ascii real: strtod's nearest double, not rounded to its type; an ascii
// integer: strtol's), colours divided by 255. False where the data does
// not hold the vertices.
bool decode_ply(const PlyLayout& layout, const PlyCloud& cloud, const char* data, std::size_t size,
                double* points, double* normals, double* colours) noexcept;

}  // namespace formats
