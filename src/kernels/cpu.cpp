#include "kernels/cpu.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
// Older SDKs lack the name; older systems answer FALSE for it, and the
// kernels then keep to SSE2.
#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif
#include <vector>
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

constexpr std::size_t kUnknownCacheBytes = 32u << 20;

std::size_t ask_cache() noexcept {
#ifdef _WIN32
    DWORD bytes = 0;
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes == 0) return kUnknownCacheBytes;
    try {
        std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(
            bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
        if (!GetLogicalProcessorInformation(info.data(), &bytes)) return kUnknownCacheBytes;
        std::size_t size = 0;
        unsigned level = 0;
        for (std::size_t i = 0; i < bytes / sizeof(info[0]); ++i) {
            if (info[i].Relationship != RelationCache || info[i].Cache.Level < level) continue;
            level = info[i].Cache.Level;
            size = info[i].Cache.Size;
        }
        return size ? size : kUnknownCacheBytes;
    } catch (...) {
        return kUnknownCacheBytes;
    }
#elif defined(__linux__)
    // The system's own table: the C library's figure, from the processor,
    // can be the whole package's or wrong under a hypervisor.
    std::size_t size = 0;
    int level = 0;
    char path[64];
    for (int index = 0; index < 16; ++index) {
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
        std::FILE* f = std::fopen(path, "r");
        if (!f) break;
        int this_level = 0;
        const bool got_level = std::fscanf(f, "%d", &this_level) == 1;
        std::fclose(f);
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
        f = std::fopen(path, "r");
        if (!f) continue;
        unsigned long value = 0;
        char unit = 0;
        const int got = std::fscanf(f, "%lu%c", &value, &unit);
        std::fclose(f);
        if (!got_level || got < 1 || this_level < level) continue;
        level = this_level;
        size = value << (unit == 'K' ? 10 : unit == 'M' ? 20 : 0);
    }
    return size ? size : kUnknownCacheBytes;
#else
    return kUnknownCacheBytes;
#endif
}

}  // namespace

std::size_t last_level_cache_bytes() noexcept {
    static const std::size_t bytes = ask_cache();
    return bytes;
}

bool cpu_has_avx2() noexcept {
    static const bool has = ask();
    return has;
}

}  // namespace kernels
