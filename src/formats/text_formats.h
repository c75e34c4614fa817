// The point-cloud formats without a header: ".xyz" (three numbers a line),
// ".xyzn" and ".xyzrgb" (six), ".pts" (its count of points on the first
// line, then lines of 3 to 7 numbers, all alike), every line ended. Pure
// C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/text_rows.h"

namespace formats {

// The count of points on the first line of a ".pts" file's head (its first
// `size` bytes): false when that line is not whole or holds no count.
bool pts_count(const char* head, std::size_t size, std::uint64_t* points) noexcept;

// The check of a whole file of points, `values` numbers a line (0: as many
// as the first line of points holds, 3 to 7), after its count of points when
// `counted` (".pts"). nullptr only when no memory is left.
DataCheckPtr text_data_check(std::uint64_t values, bool counted) noexcept;

}  // namespace formats
