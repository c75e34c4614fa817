// What the processor and the operating system let the kernels use.
// Pure C++: no Python here.
#pragma once

#include <cstddef>

namespace kernels {

// Whether AVX2 instructions run here: the processor has them and the
// operating system saves the 256-bit registers across context switches.
// Asked of the processor once; later calls give the first answer.
bool cpu_has_avx2() noexcept;

// The size of the largest cache (the last level) in bytes, as the system
// tells it, or 32 MiB where it does not. Asked once.
std::size_t last_level_cache_bytes() noexcept;

}  // namespace kernels
