#include "kernels/points_avx2.h"

#include <cstdint>

#ifdef __AVX2__
#include <immintrin.h>
#elif defined(_M_X64) || defined(__x86_64__)
// Every x86-64 build has the variant, chosen at run time: this file must be
// compiled for AVX2 (CMakeLists.txt says how), or the kernel silently keeps
// to SSE2.
#error "compile this file for AVX2 (/arch:AVX2 or -mavx2)"
#endif

namespace kernels {
namespace avx2 {

#ifdef __AVX2__
namespace {

// The SSE2 kernel's safe-range tracking (points.cpp) over 256 bits: the
// top 16 bits of each double, in the 16-bit lanes 3, 7, 11 and 15.
template <bool kTiny>
inline void track(__m256d v, __m256i* high, __m256i* low) noexcept {
    const __m256i top_lanes =
        _mm256_set_epi16(0x7FFF, 0, 0, 0, 0x7FFF, 0, 0, 0, 0x7FFF, 0, 0, 0, 0x7FFF, 0, 0, 0);
    const __m256i top = _mm256_and_si256(_mm256_castpd_si256(v), top_lanes);
    *high = _mm256_max_epi16(*high, _mm256_add_epi16(top, _mm256_set1_epi16(8)));
    if (kTiny) {
        const __m256i other_lanes =
            _mm256_set_epi16(0, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0x7FFF,
                             0x7FFF, 0x7FFF, 0, 0x7FFF, 0x7FFF, 0x7FFF);
        const __m256i zero = _mm256_and_si256(
            _mm256_castpd_si256(_mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ)), top_lanes);
        *low = _mm256_min_epi16(*low, _mm256_or_si256(top, _mm256_or_si256(zero, other_lanes)));
    }
}

bool tracked_safe(__m256i high, __m256i low) noexcept {
    // Unaligned stores: not every x86-64 compiler aligns the stack to 32.
    std::int16_t h[16];
    std::int16_t l[16];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(l), low);
    bool safe = true;
    for (int lane = 3; lane < 16; lane += 4) safe = safe && h[lane] < 0x4C78 && l[lane] >= 0x3370;
    return safe;
}

// ((m0 x + m1 y) + m2 z) + m3, as the SSE2 kernel computes it.
inline __m256d row(const __m256d m[4], __m256d x, __m256d y, __m256d z) noexcept {
    return _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[0], x), _mm256_mul_pd(m[1], y)),
                      _mm256_mul_pd(m[2], z)),
        m[3]);
}

// 128-bit halves: lo(v) and hi(v) below. Four points, twelve doubles, come
// in as (x0 y0 z0 x1) (y1 z1 x2 y2) (z2 x3 y3 z3) and are regrouped into
// the SSE2 kernel's pairs, one pair per half: (x0 y0 | x2 y2),
// (z0 x1 | z2 x3), (y1 z1 | y3 z3).
// Four doubles at q, stored past the caches where kStream (q then 16-byte
// aligned: in halves, unless it is 32-byte aligned).
template <bool kStream>
inline void store(double* q, __m256d v, bool aligned32) noexcept {
    if (!kStream) {
        _mm256_storeu_pd(q, v);
    } else if (aligned32) {
        _mm256_stream_pd(q, v);
    } else {
        _mm_stream_pd(q, _mm256_castpd256_pd128(v));
        _mm_stream_pd(q + 2, _mm256_extractf128_pd(v, 1));
    }
}

template <bool kTiny, bool kStream>
std::size_t quads(const double* in, std::size_t count, const Affine& a, double z_offset,
                  double* out, bool* safe) noexcept {
    // Twelve doubles a step: every step's q keeps out's alignment to 32.
    const bool aligned32 = (reinterpret_cast<std::uintptr_t>(out) & 31u) == 0;
    __m256d m[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] = _mm256_set1_pd(a.m[r][c]);
    }
    const __m256d offset = _mm256_set1_pd(z_offset);
    __m256i high = _mm256_set1_epi16(-32768);
    __m256i low = _mm256_set1_epi16(32767);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const double* p = in + 3 * i;
        // Streamed, the points come from memory too: asked for a page
        // ahead, more of them are on their way at once than the processor
        // asks for by itself (bench/bench_streaming.py). A hint only.
        if (kStream && i + kStreamAheadPoints < count) {
            _mm_prefetch(reinterpret_cast<const char*>(p + 3 * kStreamAheadPoints), _MM_HINT_NTA);
        }
        const __m256d l0 = _mm256_loadu_pd(p), l1 = _mm256_loadu_pd(p + 4);
        const __m256d l2 = _mm256_loadu_pd(p + 8);
        track<kTiny>(l0, &high, &low);
        track<kTiny>(l1, &high, &low);
        track<kTiny>(l2, &high, &low);
        const __m256d v0 = _mm256_permute2f128_pd(l0, l1, 0x30);  // lo(l0), hi(l1)
        const __m256d v1 = _mm256_permute2f128_pd(l0, l2, 0x21);  // hi(l0), lo(l2)
        const __m256d v2 = _mm256_permute2f128_pd(l1, l2, 0x30);  // lo(l1), hi(l2)
        const __m256d x = _mm256_shuffle_pd(v0, v1, 10), y = _mm256_shuffle_pd(v0, v2, 5);
        const __m256d z = _mm256_shuffle_pd(v1, v2, 10);
        const __m256d X = row(m[0], x, y, z), Y = row(m[1], x, y, z);
        const __m256d Z = _mm256_add_pd(row(m[2], x, y, z), offset);
        // (X0 Y0 | X2 Y2), (Z0 X1 | Z2 X3), (Y1 Z1 | Y3 Z3), back into rows.
        const __m256d o0 = _mm256_unpacklo_pd(X, Y), o1 = _mm256_shuffle_pd(Z, X, 10);
        const __m256d o2 = _mm256_unpackhi_pd(Y, Z);
        double* q = out + 3 * i;
        store<kStream>(q, _mm256_permute2f128_pd(o0, o1, 0x20), aligned32);      // lo(o0), lo(o1)
        store<kStream>(q + 4, _mm256_permute2f128_pd(o2, o0, 0x30), aligned32);  // lo(o2), hi(o0)
        store<kStream>(q + 8, _mm256_permute2f128_pd(o1, o2, 0x31), aligned32);  // hi(o1), hi(o2)
    }
    // The streamed stores are seen before anything stored after them.
    if (kStream) _mm_sfence();
    *safe = tracked_safe(high, low);
    return i;
}

}  // namespace

bool built() noexcept { return true; }

std::size_t transform_quads(const double* in, std::size_t count, const Affine& a, double z_offset,
                            bool tiny, double* out, bool* safe, bool stream) noexcept {
    // Streaming stores need out 16-byte aligned.
    stream = stream && (reinterpret_cast<std::uintptr_t>(out) & 15u) == 0;
    std::size_t done = 0;
    if (stream) {
        done = tiny ? quads<true, true>(in, count, a, z_offset, out, safe)
                    : quads<false, true>(in, count, a, z_offset, out, safe);
    } else {
        done = tiny ? quads<true, false>(in, count, a, z_offset, out, safe)
                    : quads<false, false>(in, count, a, z_offset, out, safe);
    }
    // Back to 128-bit code without the cost of mixing the two.
    _mm256_zeroupper();
    return done;
}

#else

bool built() noexcept { return false; }

std::size_t transform_quads(const double*, std::size_t, const Affine&, double, bool, double*,
                            bool* safe, bool) noexcept {
    *safe = true;
    return 0;
}

#endif

}  // namespace avx2
}  // namespace kernels
