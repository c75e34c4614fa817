/*
 * Unpacks each 32-bit value by shift and mask into four outputs of 0 to 255: 0x80FF4020 gives
 * r=255, g=64, b=32, a=128.
 */
#include "kernels/channels.h"

namespace kernels {

void split_channels(const std::uint32_t* values, std::size_t count, std::uint32_t* r,
                    std::uint32_t* g, std::uint32_t* b, std::uint32_t* a) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t v = values[i];
        r[i] = v >> 16 & 255u;
        g[i] = v >> 8 & 255u;
        b[i] = v & 255u;
        a[i] = v >> 24;
    }
}

}  // namespace kernels
