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
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

struct PlyLayout {
    bool ascii = false;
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
// left.
DataCheckPtr ply_data_check(PlyLayout layout) noexcept;

}  // namespace formats
