// The data of a PCD file checked against what its header declares, fed in
// chunks of any size (formats/text_rows.h). Pure C++: no Python here.
#pragma once

#include "formats/pcd_header.h"
#include "formats/text_rows.h"

namespace formats {

// The check of the data after the header (the bytes from header_bytes on):
// - ascii: POINTS rows, each ended by '\n', each with the declared number
//   of values, each value a number of its field's type; rows within the
//   limits; what follows the last row is not part of the cloud;
// - binary: at least POINTS x the row's bytes;
// - binary_compressed: the two sizes that open the block (compressed,
//   uncompressed, little-endian uint32), the uncompressed one equal to
//   POINTS x the row's bytes and at most 88 times the compressed one (what
//   LZF can give), the compressed block within the file.
// nullptr only when no memory is left.
DataCheckPtr pcd_data_check(const PcdHeader& header, const PcdReaderLimits& limits) noexcept;

}  // namespace formats
