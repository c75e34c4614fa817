#include "formats/pcd_writer.h"

#include <cstdint>
#include <cstring>

namespace formats {
namespace {

void put_float(char* out, double v) noexcept {
    // Round to nearest; beyond float32's range: infinity; NaN stays NaN
    // (quietened, its payload's top bits kept), as a plain conversion does.
    const float f = static_cast<float>(v);
    std::memcpy(out, &f, sizeof f);
}

}  // namespace

unsigned pcd_channel(double c) noexcept {
    if (!(c > 0.0)) return 0;  // NaN too
    if (c > 1.0) return 255;
    return static_cast<unsigned>(c * 255.0 + 0.5);
}

std::size_t pcd_row_bytes(const CloudArrays& cloud) noexcept {
    return 12 + (cloud.normals ? 12 : 0) + (cloud.colours ? 4 : 0);
}

std::string pcd_header(const CloudArrays& cloud) {
    std::string fields = "x y z", sizes = "4 4 4", types = "F F F", counts = "1 1 1";
    if (cloud.normals) {
        fields += " normal_x normal_y normal_z";
        sizes += " 4 4 4";
        types += " F F F";
        counts += " 1 1 1";
    }
    if (cloud.colours) {
        fields += " rgb";
        sizes += " 4";
        types += " F";
        counts += " 1";
    }
    const std::string n = std::to_string(cloud.count);
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " +
           sizes + "\nTYPE " + types + "\nCOUNT " + counts + "\nWIDTH " + n +
           "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA binary\n";
}

void pcd_data(const CloudArrays& cloud, char* out) noexcept {
    const std::size_t row = pcd_row_bytes(cloud);
    if (!cloud.normals && !cloud.colours) {
        // Rows of x y z alone: one run of float32 values, converted as a
        // run (the compiler's vector conversions round as put_float does).
        const double* p = cloud.points;
        const std::size_t n = 3 * cloud.count;
        for (std::size_t k = 0; k < n; ++k) {
            const float f = static_cast<float>(p[k]);
            std::memcpy(out + 4 * k, &f, sizeof f);
        }
        return;
    }
    for (std::size_t i = 0; i < cloud.count; ++i, out += row) {
        const double* p = cloud.points + 3 * i;
        put_float(out, p[0]);
        put_float(out + 4, p[1]);
        put_float(out + 8, p[2]);
        char* at = out + 12;
        if (cloud.normals) {
            const double* n = cloud.normals + 3 * i;
            put_float(at, n[0]);
            put_float(at + 4, n[1]);
            put_float(at + 8, n[2]);
            at += 12;
        }
        if (cloud.colours) {
            // r g b in bits 16-23, 8-15 and 0-7 of a 32-bit integer, whose
            // bits the float32 field holds.
            const double* c = cloud.colours + 3 * i;
            const std::uint32_t packed =
                pcd_channel(c[0]) << 16 | pcd_channel(c[1]) << 8 | pcd_channel(c[2]);
            std::memcpy(at, &packed, sizeof packed);
        }
    }
}

}  // namespace formats
