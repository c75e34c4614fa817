// What a PCD file's header says about the size of the data behind it, so a
// freshly written file can be checked for completeness without reading its
// points. Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

struct PcdLayout {
    enum class Data { ascii, binary, binary_compressed };
    Data data = Data::ascii;
    std::uint64_t points = 0;
    std::uint64_t row_bytes = 0;     // sum of SIZE * COUNT over the fields
    std::size_t header_bytes = 0;    // up to and including the DATA line's end
};

// Parses the header at the start of text[0, size). Returns false when the
// header is incomplete within that range or malformed (no DATA line, an
// unknown DATA kind, SIZE and COUNT lists of different lengths, a number that
// does not parse).
bool parse_pcd_header(const char* text, std::size_t size, PcdLayout* layout) noexcept;

}  // namespace kernels
