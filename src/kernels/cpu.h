// What the processor and the operating system let the kernels use.
// Pure C++: no Python here.
#pragma once

namespace kernels {

// Whether AVX2 instructions run here: the processor has them and the
// operating system saves the 256-bit registers across context switches.
// Asked of the processor once; later calls give the first answer.
bool cpu_has_avx2() noexcept;

}  // namespace kernels
