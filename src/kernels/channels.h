// Packed 0xAARRGGBB colours to their four channels in one pass.
// Pure C++: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// For i < count: r[i] = v >> 16 & 255, g[i] = v >> 8 & 255, b[i] = v & 255,
// a[i] = v >> 24 & 255, with v = values[i].
void split_channels(const std::uint32_t* values, std::size_t count, std::uint32_t* r,
                    std::uint32_t* g, std::uint32_t* b, std::uint32_t* a) noexcept;

}  // namespace kernels
