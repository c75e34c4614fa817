// The camera-to-base point transform: one pass over the points.
// Pure C++: no Python here.
#pragma once

#include <cstddef>

#include "kernels/scalar.h"

namespace kernels {

// The first three rows of a 4x4 homogeneous transform, row-major: a point p
// goes to m (p, 1); the fourth row is never needed since the fourth
// coordinate is dropped.
struct Affine {
    double m[3][4];
};

// The first three rows of T H, both row-major 4x4. Each entry is
// ((a0 b0 + a1 b1) + a2 b2) + a3 b3 with every addition fused into its
// product, as numpy's matrix product does on current x86-64.
Affine compose(const double T[16], const double H[16]) noexcept;

// count points of type `type`, point i's coordinate j at
// data + i * row_stride + j * col_stride (bytes, any sign), each aligned for
// its type.
struct PointsView {
    const void* data;
    std::size_t count;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    Scalar type;
};

// out[3i + r] = (m[r] . (p_i, 1)) for r = 0, 1, 2, plus z_offset on r = 2: a
// C-contiguous count x 3 float64 block. Integer and float32 coordinates are
// converted to float64 first, as numpy's casts do. Returns false when a
// coordinate is neither in the safe range (safe_range.h) nor a quiet NaN;
// out is then filled but must not be used. With tiny false, nonzero values
// below the range count as safe: all that can come of them is underflow,
// for where numpy ignores it.
// stream: the results are stored past the caches where the kernel can (for
// an out larger than the last-level cache, which nothing reads back soon):
// the same bits either way.
bool transform_points(const PointsView& points, const Affine& m, double z_offset, bool tiny,
                      double* out, bool stream = false) noexcept;

// The instruction sets that transform_points runs packed float64 rows on,
// fastest first. Each gives the same bits: the same operations in the same
// order, none contracted into FMA.
enum class Isa { avx2, sse2, scalar };

// The fastest one this build and processor have, found once.
Isa best_isa() noexcept;

// transform_points on `isa`, or on best_isa() where `isa` is faster than
// that: for comparing them.
bool transform_points_on(Isa isa, const PointsView& points, const Affine& m, double z_offset,
                         bool tiny, double* out, bool stream = false) noexcept;

// The verdict transform_points gives on points, without transforming them:
// for converting in place, where the points must not be touched unless it
// is true.
bool points_safe(const PointsView& points, bool tiny) noexcept;

// Points finite as captured and not once converted (see count_lost_points),
// added up over the parts of one conversion.
struct LostPoints {
    std::size_t lost = 0;    // finite before, not after
    std::size_t finite = 0;  // finite before
    std::size_t first = 0;   // the first lost one's index, where lost > 0
};

// transform_points_on(isa, ...) in one pass with the check for lost points,
// a block at a time while the block is in the cache: adds this part's
// counts to *lost, its points numbered from first_index. out may be the
// points' own memory (packed float64 rows): each block is read before it is
// written. Returns transform_points' verdict.
bool transform_counting_lost(Isa isa, const PointsView& points, const Affine& m, double z_offset,
                             bool tiny, double* out, std::size_t first_index,
                             LostPoints* lost) noexcept;

// Points that were finite (all three coordinates) in `before` and are not in
// `after`, two views of `count` points each: how many there are, and the
// first one's index in *first. *finite is the number of finite points in
// `before` where some are lost; where none is, it may be left 0 (counting
// them would cost a pass that the common case needs no result of).
std::size_t count_lost_points(const PointsView& before, const PointsView& after,
                              std::size_t* finite, std::size_t* first) noexcept;

}  // namespace kernels
