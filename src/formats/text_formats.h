// The point-cloud formats without a header: ".xyz" (three numbers a line),
// ".xyzn" and ".xyzrgb" (six), ".pts" (its count of points on the first
// line, then lines of 3, 4, 6 or 7 numbers, all alike), every line ended.
// Pure C++: no Python here.
//
// What Open3D's readers of these (0.19) make of them, and so what the check
// refuses: a line of more than 1021 bytes before its '\n' ends the read
// with no points at all; ".pts" takes its count from the very first line
// and its number of values from the very next, split at spaces alone (a tab
// joins two values, a space at the line's end adds one), reads no point
// from lines of 5 values, the colours of lines of 6 (x y z r g b) and 7 (x y
// z i r g b) as C ints (a colour "1.5" or "1e2" leaves the point unread or
// reads 1), each taken modulo 256 and divided by 255.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/text_rows.h"

namespace formats {

// The count of points on the first line of a ".pts" file's head (its first
// `size` bytes): false when that line is not whole or holds no count.
bool pts_count(const char* head, std::size_t size, std::uint64_t* points) noexcept;

// The check of a whole file of points, `values` numbers a line (0: as many
// as the first line of points holds, 3, 4, 6 or 7), after its count of
// points when `counted` (".pts"). nullptr only when no memory is left.
DataCheckPtr text_data_check(std::uint64_t values, bool counted) noexcept;

// The longest line, in bytes before its '\n', that Open3D's readers of these
// formats read.
constexpr std::uint64_t kLongestTextLine = 1021;

// What a file its check found whole holds, as Open3D's reader reads it:
// `values` numbers a line (3: points; 6: points and normals, or points and
// colours; ".pts" (counted): as its first line of points holds).
struct TextCloud {
    std::uint64_t points = 0;
    bool normals = false;
    bool colours = false;
};

// The shape of the cloud in data[0, size), a whole file of that kind
// (normals: ".xyzn"; colours: ".xyzrgb"). False where it is none.
bool text_cloud(const char* data, std::size_t size, std::uint64_t values, bool counted,
                bool normals, TextCloud* cloud) noexcept;

// Decodes it into points and, where cloud has them, normals or colours
// (float64 rows of three): each value by strtod, as the reader's sscanf
// reads it; ".pts" colours as above. False where the data does not hold
// the points.
bool decode_text(const char* data, std::size_t size, bool counted, const TextCloud& cloud,
                 double* points, double* normals, double* colours) noexcept;

}  // namespace formats
