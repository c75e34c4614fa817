#include "kernels/cpu.h"

#ifdef _WIN32
#include <windows.h>
// Older SDKs lack the name; older systems answer FALSE for it, and the
// kernels then keep to SSE2.
#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KERNELS_CPUID 1
#endif

namespace kernels {
namespace {

bool ask() noexcept {
#ifdef _WIN32
    // The system's own answer covers both halves: the instructions and the
    // saving of their registers.
    return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != FALSE;
#elif defined(KERNELS_CPUID)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
    // XCR0 bits 1 and 2: the system saves the SSE and the upper AVX halves.
    if ((_xgetbv(0) & 6u) != 6u) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 5)) != 0;
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_avx2() noexcept {
    static const bool has = ask();
    return has;
}

}  // namespace kernels
