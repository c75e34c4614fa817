// The PCD data section decoded into the arrays the cloud library's reader
// gives: float64 points, normals and colours (0 to 1), rows of three. The
// header is parsed elsewhere (one parser for every use); this takes where
// the fields sit. Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/pcd_header.h"

namespace formats {

// One field the cloud takes: its type ('F', 'I' or 'U'), the size of one
// value (F: 4 or 8; I and U: 1, 2 or 4), and where it is: `offset` bytes
// into a binary row (in the compressed layout, the field's column starts at
// points x offset), `value` values into an ascii row. COUNT 1 only.
struct PcdColumn {
    bool present = false;
    char type = 'F';
    std::uint32_t size = 4;
    std::uint64_t offset = 0;
    std::uint64_t value = 0;
};

struct PcdCloudLayout {
    enum class Data { ascii, binary, binary_compressed };
    Data data = Data::binary;
    std::uint64_t points = 0;
    std::uint64_t row_bytes = 0;   // of a binary row, every field included
    std::uint64_t row_values = 0;  // of an ascii row
    PcdColumn xyz[3];              // x y z, all three required
    PcdColumn normal[3];           // normal_x normal_y normal_z: all or none
    PcdColumn colour;              // rgb or rgba: 4 bytes, F or U, r in bits 16-23
};

// Where the cloud's fields sit in the data of a parsed header. False where
// a field the cloud takes is there twice (rgb and rgba count as one) or has
// a COUNT other than 1: no reading of such a header can be told right.
bool pcd_cloud_layout(const PcdHeader& header, PcdCloudLayout* layout) noexcept;

// Whether the layout is one decode_pcd reads: x y z present, normals all or
// none, a colour of 4 bytes, sizes and types as above, the row's sizes
// large enough to hold every field.
bool pcd_layout_supported(const PcdCloudLayout& layout) noexcept;

enum class PcdDecode {
    ok,
    short_data,  // the data section holds fewer points than declared
    bad_data,    // a compressed block that does not decompress, an ascii value that is no number
    no_memory,
    stopped,  // the pause said stop
};

// Called by a long decode between two parts of its work (some thousands of
// rows, a megabyte of decompressed bytes): false stops it. The work and
// its results are the same however often it is called.
struct Pause {
    bool (*fn)(void* context) = nullptr;
    void* context = nullptr;
    bool go_on() const noexcept { return !fn || fn(context); }
};

// Decodes the data section data[0, size) (the bytes after the header) of a
// supported layout into points (3 x points doubles) and, where the layout
// has them, normals and colours (nullptr otherwise). Values are widened to
// float64 exactly; an ascii value is read as the nearest float64 (a
// colour: its float32, or its integer for U), as the library's reader does.
// A colour's channels are its bytes / 255. Bytes after the declared points
// are ignored.
PcdDecode decode_pcd(const PcdCloudLayout& layout, const char* data, std::size_t size,
                     double* points, double* normals, double* colours,
                     const Pause& pause = Pause()) noexcept;

// Rows [first, first + count) of binary data (DATA binary), whose bytes
// start at rows, decoded as decode_pcd decodes them into the arrays' rows
// first to first + count - 1: for data read a part at a time. Returns
// whether every x y z of them is NaN or a finite float32 value (the fields
// are float32, none infinite): a conversion meets no floating-point
// exception on such points.
bool decode_binary_rows(const PcdCloudLayout& layout, const char* rows, std::uint64_t first,
                        std::uint64_t count, double* points, double* normals,
                        double* colours) noexcept;

// LZF: decompresses in[0, in_size) into exactly out_size bytes at out.
// False when the block is malformed, or yields more or fewer bytes.
// A pause that says stop stops it: false, *stopped set (when given).
bool lzf_decompress(const unsigned char* in, std::size_t in_size, unsigned char* out,
                    std::size_t out_size, const Pause& pause = Pause(),
                    bool* stopped = nullptr) noexcept;

}  // namespace formats
