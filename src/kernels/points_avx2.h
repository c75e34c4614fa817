// The AVX2 variant of the packed float64 point transform, compiled on its
// own with AVX2 enabled (and no contraction into FMA) and called only where
// cpu_has_avx2(). Pure C++: no Python here.
#pragma once

#include <cstddef>

#include "kernels/points.h"

namespace kernels {

// How far ahead of the point it transforms a streamed transform (this
// variant's and the SSE2 one's) asks for its input: 4 KiB. A hint only.
constexpr std::size_t kStreamAheadPoints = 4096 / 24;

namespace avx2 {

// Whether this build has the variant (the compiler could target AVX2).
bool built() noexcept;

// Rows of three doubles one after the other, four points at a time, with
// the operations of the SSE2 kernel in its order, so that every result is
// bit for bit the same. Returns how many points it did (all but the last
// count % 4); *safe is whether they all were, as in transform_points.
// stream: the results are stored past the caches, where out is 16-byte
// aligned (the same bits either way).
std::size_t transform_quads(const double* in, std::size_t count, const Affine& a, double z_offset,
                            bool tiny, double* out, bool* safe, bool stream) noexcept;

}  // namespace avx2
}  // namespace kernels
