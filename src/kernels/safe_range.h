// Where floating-point arithmetic cannot raise an exception.
//
// numpy reports overflow, invalid operations and (when asked) underflow of
// its operations as warnings or errors. A kernel that stands in for numpy
// must raise none where numpy would raise one, so it works only on values
// for which no product of up to three of them, and no sum of four such
// products, can overflow, underflow or be invalid: zero, or finite with
// 2^-200 <= |v| < 2^200 (about 6e-61 to 1.6e60). Anything else is left to
// numpy. The tests read the bits, not compare values, so that they raise
// nothing themselves (an ordered comparison with a NaN raises "invalid"),
// and combine as unsigned integers rather than with ||, so that the loops
// over points that call them have no branches.
#pragma once

#include <cstdint>
#include <cstring>

namespace kernels {

inline std::uint64_t bits_of(double v) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// tiny false: values below 2^-200 count as safe too (see transform_points).
inline bool in_safe_range(double v, bool tiny = true) noexcept {
    const std::uint64_t bits = bits_of(v);
    const unsigned exponent = static_cast<unsigned>(bits >> 52) & 0x7FFu;
    // Biased exponents 823 to 1222 are 2^-200 to 2^199.
    const unsigned zero = (bits << 1) == 0;
    const unsigned in_range = exponent - 823u < 400u;
    const unsigned below = exponent < 823u && !tiny;
    return (zero | in_range | below) != 0;
}

// A point coordinate may also be a quiet NaN (where the camera saw
// nothing): it passes through arithmetic without raising anything, unlike a
// signalling one or an infinity.
inline bool safe_coordinate(double v, bool tiny) noexcept {
    const unsigned quiet_nan = (bits_of(v) >> 51 & 0xFFFu) == 0xFFFu;
    return (static_cast<unsigned>(in_safe_range(v, tiny)) | quiet_nan) != 0;
}

// Every finite float32 lies in the safe range once widened; what remains is
// infinities and signalling NaNs (which widening would quieten, raising
// "invalid").
inline bool safe_coordinate(float v, bool) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const unsigned finite = (bits >> 23 & 0xFFu) != 0xFFu;
    const unsigned quiet_nan = (bits >> 22 & 0x1FFu) == 0x1FFu;
    return (finite | quiet_nan) != 0;
}

// Every integer lies in the safe range once widened.
template <class T>
bool safe_coordinate(T, bool) noexcept {
    return true;
}

}  // namespace kernels
