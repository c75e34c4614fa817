// The PCD file that the cloud library's writer makes of a cloud with its
// default options, byte for byte: binary data, float32 coordinates, the
// colour packed into one float32 field. Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <string>

namespace formats {

// A cloud as the library holds it: count rows of three float64 each, one
// row after the other. normals and colours are nullptr where the cloud has
// none; colours are 0 to 1 per channel.
struct CloudArrays {
    const double* points;
    const double* normals;
    const double* colours;
    std::size_t count;
};

// The header, up to and including the "DATA binary" line. A cloud of no
// points has no file: the library's writer writes nothing for it and
// reports failure, and so must whoever stands in for it.
std::string pcd_header(const CloudArrays& cloud);

// Bytes per point in the data: 12 for x y z, 12 more for the normals, 4
// for the colour.
std::size_t pcd_row_bytes(const CloudArrays& cloud) noexcept;

// The data section: count * pcd_row_bytes(cloud) bytes at out.
void pcd_data(const CloudArrays& cloud, char* out) noexcept;

// One colour channel as the writer stores it: 0 to 1 onto 0 to 255,
// rounded half up; below 0 and NaN give 0, above 1 gives 255.
unsigned pcd_channel(double c) noexcept;

}  // namespace formats
