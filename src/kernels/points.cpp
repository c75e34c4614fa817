#include "kernels/points.h"

#include <cmath>
#include <cstdint>

#include "kernels/cpu.h"
#include "kernels/points_avx2.h"
#include "kernels/safe_range.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KERNELS_SSE2 1
#endif

namespace kernels {
namespace {

// ((m0 x + m1 y) + m2 z) + m3, in that order, whichever way it is computed.
inline void transform_one(const Affine& a, double x, double y, double z, double z_offset,
                          double* out) noexcept {
    out[0] = a.m[0][0] * x + a.m[0][1] * y + a.m[0][2] * z + a.m[0][3];
    out[1] = a.m[1][0] * x + a.m[1][1] * y + a.m[1][2] * z + a.m[1][3];
    out[2] = (a.m[2][0] * x + a.m[2][1] * y + a.m[2][2] * z + a.m[2][3]) + z_offset;
}

// 1 when all three coordinates are safe_coordinate, else 0, without
// branches.
template <class T>
unsigned safe_point(T x, T y, T z, bool tiny) noexcept {
    return static_cast<unsigned>(safe_coordinate(x, tiny)) &
           static_cast<unsigned>(safe_coordinate(y, tiny)) &
           static_cast<unsigned>(safe_coordinate(z, tiny));
}

template <class T>
bool transform_typed(const PointsView& p, const Affine& a, double z_offset, bool tiny,
                     double* out) noexcept {
    const char* row = static_cast<const char*>(p.data);
    const std::ptrdiff_t cs = p.col_stride;
    unsigned safe = 1;
    for (std::size_t i = 0; i < p.count; ++i, row += p.row_stride, out += 3) {
        const T x = *reinterpret_cast<const T*>(row);
        const T y = *reinterpret_cast<const T*>(row + cs);
        const T z = *reinterpret_cast<const T*>(row + 2 * cs);
        safe &= safe_point(x, y, z, tiny);
        transform_one(a, static_cast<double>(x), static_cast<double>(y), static_cast<double>(z),
                      z_offset, out);
    }
    return safe;
}

#ifdef KERNELS_SSE2
// safe_coordinate over whole registers, cheaply: the top 16 bits of each
// double (sign cleared: exponent and 4 mantissa bits) are tracked as a
// running maximum and minimum, in the 16-bit lanes 3 and 7 that hold them.
// - high: top + 8. Infinities and signalling NaNs (0x7FF0-0x7FF7) become
//   the largest values; quiet NaNs (0x7FF8-0x7FFF) wrap to negative ones
//   and drop out. Safe while below 0x4C70 + 8 (the exponent of 2^200).
// - low: top, with zeros (of either sign) and the other lanes raised to
//   0x7FFF so that they drop out. Safe while at least 0x3370 (2^-200).
// The low side costs as much as the rest of the loop, and only underflow
// can come of a tiny value: it is tracked only where underflow counts.
template <bool kTiny>
inline void track(__m128d v, __m128i* high, __m128i* low) noexcept {
    const __m128i top_lanes = _mm_set_epi16(0x7FFF, 0, 0, 0, 0x7FFF, 0, 0, 0);
    const __m128i top = _mm_and_si128(_mm_castpd_si128(v), top_lanes);
    *high = _mm_max_epi16(*high, _mm_add_epi16(top, _mm_set1_epi16(8)));
    if (kTiny) {
        const __m128i other_lanes =
            _mm_set_epi16(0, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0x7FFF, 0x7FFF, 0x7FFF);
        const __m128i zero =
            _mm_and_si128(_mm_castpd_si128(_mm_cmpeq_pd(v, _mm_setzero_pd())), top_lanes);
        *low = _mm_min_epi16(*low, _mm_or_si128(top, _mm_or_si128(zero, other_lanes)));
    }
}

bool tracked_safe(__m128i high, __m128i low) noexcept {
    alignas(16) std::int16_t h[8];
    alignas(16) std::int16_t l[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), high);
    _mm_store_si128(reinterpret_cast<__m128i*>(l), low);
    return h[3] < 0x4C78 && h[7] < 0x4C78 && l[3] >= 0x3370 && l[7] >= 0x3370;
}

// Rows of three doubles one after the other, the common case: two points
// (six doubles, three SSE2 registers) at a time, regrouped as (x0, x1),
// (y0, y1), (z0, z1), with the same operations in the same order as
// transform_one. Returns how many points it did (all but an odd last one);
// *safe is whether they all were.
// kStream: the results are stored past the caches (out 16-byte aligned).
template <bool kTiny, bool kStream>
std::size_t transform_pairs(const double* in, std::size_t count, const Affine& a, double z_offset,
                            double* out, bool* safe) noexcept {
    const auto& m = a.m;
    const __m128d m00 = _mm_set1_pd(m[0][0]), m01 = _mm_set1_pd(m[0][1]);
    const __m128d m02 = _mm_set1_pd(m[0][2]), m03 = _mm_set1_pd(m[0][3]);
    const __m128d m10 = _mm_set1_pd(m[1][0]), m11 = _mm_set1_pd(m[1][1]);
    const __m128d m12 = _mm_set1_pd(m[1][2]), m13 = _mm_set1_pd(m[1][3]);
    const __m128d m20 = _mm_set1_pd(m[2][0]), m21 = _mm_set1_pd(m[2][1]);
    const __m128d m22 = _mm_set1_pd(m[2][2]), m23 = _mm_set1_pd(m[2][3]);
    const __m128d offset = _mm_set1_pd(z_offset);
    __m128i high = _mm_set1_epi16(-32768);
    __m128i low = _mm_set1_epi16(32767);
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const double* p = in + 3 * i;
        // Streamed, the points are asked for ahead, as the AVX2 kernel asks.
        if (kStream && i + kStreamAheadPoints < count) {
            _mm_prefetch(reinterpret_cast<const char*>(p + 3 * kStreamAheadPoints), _MM_HINT_NTA);
        }
        // (x0, y0), (z0, x1), (y1, z1)
        const __m128d v0 = _mm_loadu_pd(p), v1 = _mm_loadu_pd(p + 2), v2 = _mm_loadu_pd(p + 4);
        track<kTiny>(v0, &high, &low);
        track<kTiny>(v1, &high, &low);
        track<kTiny>(v2, &high, &low);
        const __m128d x = _mm_shuffle_pd(v0, v1, 2), y = _mm_shuffle_pd(v0, v2, 1);
        const __m128d z = _mm_shuffle_pd(v1, v2, 2);
        const __m128d X = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(m00, x), _mm_mul_pd(m01, y)), _mm_mul_pd(m02, z)),
            m03);
        const __m128d Y = _mm_add_pd(
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(m10, x), _mm_mul_pd(m11, y)), _mm_mul_pd(m12, z)),
            m13);
        const __m128d Z = _mm_add_pd(
            _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(m20, x), _mm_mul_pd(m21, y)), _mm_mul_pd(m22, z)),
                m23),
            offset);
        double* q = out + 3 * i;
        if (kStream) {
            _mm_stream_pd(q, _mm_unpacklo_pd(X, Y));
            _mm_stream_pd(q + 2, _mm_shuffle_pd(Z, X, 2));
            _mm_stream_pd(q + 4, _mm_unpackhi_pd(Y, Z));
        } else {
            _mm_storeu_pd(q, _mm_unpacklo_pd(X, Y));
            _mm_storeu_pd(q + 2, _mm_shuffle_pd(Z, X, 2));
            _mm_storeu_pd(q + 4, _mm_unpackhi_pd(Y, Z));
        }
    }
    // The streamed stores are seen before anything stored after them.
    if (kStream) _mm_sfence();
    *safe = tracked_safe(high, low);
    return i;
}

std::size_t transform_pairs(const double* in, std::size_t count, const Affine& a, double z_offset,
                            bool tiny, bool stream, double* out, bool* safe) noexcept {
    if (stream) {
        return tiny ? transform_pairs<true, true>(in, count, a, z_offset, out, safe)
                    : transform_pairs<false, true>(in, count, a, z_offset, out, safe);
    }
    return tiny ? transform_pairs<true, false>(in, count, a, z_offset, out, safe)
                : transform_pairs<false, false>(in, count, a, z_offset, out, safe);
}

// safe_coordinate over n packed doubles, two at a time as the pairs kernel
// tracks them.
template <bool kTiny>
bool packed_safe(const double* in, std::size_t n) noexcept {
    __m128i high = _mm_set1_epi16(-32768);
    __m128i low = _mm_set1_epi16(32767);
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) track<kTiny>(_mm_loadu_pd(in + i), &high, &low);
    bool safe = tracked_safe(high, low);
    if (i < n) safe = safe && safe_coordinate(in[i], kTiny);
    return safe;
}
#endif

template <class T>
bool typed_safe(const PointsView& p, bool tiny) noexcept {
    const char* row = static_cast<const char*>(p.data);
    const std::ptrdiff_t cs = p.col_stride;
    unsigned safe = 1;
    for (std::size_t i = 0; i < p.count; ++i, row += p.row_stride) {
        safe &= safe_point(*reinterpret_cast<const T*>(row), *reinterpret_cast<const T*>(row + cs),
                           *reinterpret_cast<const T*>(row + 2 * cs), tiny);
    }
    return safe;
}

}  // namespace

Affine compose(const double T[16], const double H[16]) noexcept {
    Affine a;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = T[4 * i] * H[j];
            for (int k = 1; k < 4; ++k) sum = std::fma(T[4 * i + k], H[4 * k + j], sum);
            a.m[i][j] = sum;
        }
    }
    return a;
}

namespace {

bool finite_point(const PointsView& p, std::size_t i) noexcept {
    const char* row =
        static_cast<const char*>(p.data) + static_cast<std::ptrdiff_t>(i) * p.row_stride;
    return std::isfinite(read_as_double(row, p.type)) &&
           std::isfinite(read_as_double(row + p.col_stride, p.type)) &&
           std::isfinite(read_as_double(row + 2 * p.col_stride, p.type));
}

// 1 when none of the three doubles at p (stride apart) is infinite or NaN:
// their exponent bits are not all ones. Read as bits, without branches.
inline unsigned finite_doubles(const char* p, std::ptrdiff_t stride) noexcept {
    constexpr std::uint64_t kExponent = 0x7FF0000000000000u;
    unsigned finite = 1;
    for (int j = 0; j < 3; ++j) {
        finite &= static_cast<unsigned>(
            (bits_of(*reinterpret_cast<const double*>(p + j * stride)) & kExponent) != kExponent);
    }
    return finite;
}

}  // namespace

std::size_t count_lost_points(const PointsView& before, const PointsView& after,
                              std::size_t* finite, std::size_t* first) noexcept {
    std::size_t lost = 0;
    *finite = 0;
    const std::size_t count = before.count < after.count ? before.count : after.count;
    if (before.type == Scalar::f64 && after.type == Scalar::f64) {
        // The common case, both as Open3D holds points: bit tests, block by
        // block, on the converted points, and on the captured ones only in
        // a block where some converted one is not finite (where nothing is
        // lost, only a block with points no camera ray saw). Without
        // branches within a block: in an organised cloud such points fall
        // anywhere. The finite ones are counted only for a loss.
        constexpr std::size_t kBlock = 64;
        const char* const b0 = static_cast<const char*>(before.data);
        const char* const a0 = static_cast<const char*>(after.data);
        for (std::size_t start = 0; start < count; start += kBlock) {
            const std::size_t end = count - start < kBlock ? count : start + kBlock;
            unsigned all_finite = 1;
            const char* a = a0 + static_cast<std::ptrdiff_t>(start) * after.row_stride;
            for (std::size_t i = start; i < end; ++i, a += after.row_stride) {
                all_finite &= finite_doubles(a, after.col_stride);
            }
            if (all_finite) continue;
            a = a0 + static_cast<std::ptrdiff_t>(start) * after.row_stride;
            const char* b = b0 + static_cast<std::ptrdiff_t>(start) * before.row_stride;
            for (std::size_t i = start; i < end;
                 ++i, a += after.row_stride, b += before.row_stride) {
                if (finite_doubles(b, before.col_stride) & ~finite_doubles(a, after.col_stride) &
                    1u) {
                    if (lost++ == 0) *first = i;
                }
            }
        }
        if (lost == 0) return 0;
        const char* b = b0;
        for (std::size_t i = 0; i < count; ++i, b += before.row_stride) {
            *finite += finite_doubles(b, before.col_stride);
        }
        return lost;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!finite_point(before, i)) continue;
        ++*finite;
        if (finite_point(after, i)) continue;
        if (lost++ == 0) *first = i;
    }
    return lost;
}

Isa best_isa() noexcept {
#ifdef KERNELS_SSE2
    static const Isa best = avx2::built() && cpu_has_avx2() ? Isa::avx2 : Isa::sse2;
    return best;
#else
    return Isa::scalar;
#endif
}

bool transform_points(const PointsView& p, const Affine& a, double z_offset, bool tiny, double* out,
                      bool stream) noexcept {
    return transform_points_on(best_isa(), p, a, z_offset, tiny, out, stream);
}

bool transform_points_on(Isa isa, const PointsView& p, const Affine& a, double z_offset, bool tiny,
                         double* out, bool stream) noexcept {
    const Isa best = best_isa();
    if (static_cast<int>(isa) < static_cast<int>(best)) isa = best;
    switch (p.type) {
        case Scalar::f64: {
#ifdef KERNELS_SSE2
            if (isa != Isa::scalar && p.row_stride == 3 * 8 && p.col_stride == 8) {
                const auto* in = static_cast<const double*>(p.data);
                bool safe = true;
                std::size_t done = 0;
                // Streaming stores need out 16-byte aligned; each step of
                // either kernel keeps its alignment.
                stream = stream && (reinterpret_cast<std::uintptr_t>(out) & 15u) == 0;
                if (isa == Isa::avx2) {
                    done =
                        avx2::transform_quads(in, p.count, a, z_offset, tiny, out, &safe, stream);
                }
                bool pairs_safe = true;
                done += transform_pairs(in + 3 * done, p.count - done, a, z_offset, tiny, stream,
                                        out + 3 * done, &pairs_safe);
                PointsView rest = p;
                rest.data = in + 3 * done;
                rest.count = p.count - done;
                return transform_typed<double>(rest, a, z_offset, tiny, out + 3 * done) && safe &&
                       pairs_safe;
            }
#endif
            return transform_typed<double>(p, a, z_offset, tiny, out);
        }
        case Scalar::f32: return transform_typed<float>(p, a, z_offset, tiny, out);
        case Scalar::i8: return transform_typed<std::int8_t>(p, a, z_offset, tiny, out);
        case Scalar::i16: return transform_typed<std::int16_t>(p, a, z_offset, tiny, out);
        case Scalar::i32: return transform_typed<std::int32_t>(p, a, z_offset, tiny, out);
        case Scalar::i64: return transform_typed<std::int64_t>(p, a, z_offset, tiny, out);
        case Scalar::u8: return transform_typed<std::uint8_t>(p, a, z_offset, tiny, out);
        case Scalar::u16: return transform_typed<std::uint16_t>(p, a, z_offset, tiny, out);
        case Scalar::u32: return transform_typed<std::uint32_t>(p, a, z_offset, tiny, out);
        case Scalar::u64: return transform_typed<std::uint64_t>(p, a, z_offset, tiny, out);
    }
    return false;
}

bool points_safe(const PointsView& p, bool tiny) noexcept {
    switch (p.type) {
        case Scalar::f64:
#ifdef KERNELS_SSE2
            if (p.row_stride == 3 * 8 && p.col_stride == 8) {
                const auto* in = static_cast<const double*>(p.data);
                return tiny ? packed_safe<true>(in, 3 * p.count)
                            : packed_safe<false>(in, 3 * p.count);
            }
#endif
            return typed_safe<double>(p, tiny);
        case Scalar::f32: return typed_safe<float>(p, tiny);
        // Every integer is safe once widened.
        default: return true;
    }
}

namespace {

// 1 when point i of p is finite (all three coordinates).
inline unsigned finite_at(const PointsView& p, std::size_t i) noexcept {
    const char* row =
        static_cast<const char*>(p.data) + static_cast<std::ptrdiff_t>(i) * p.row_stride;
    if (p.type == Scalar::f64) return finite_doubles(row, p.col_stride);
    return static_cast<unsigned>(finite_point(p, i));
}

#ifdef KERNELS_SSE2
// Bit k set where lane k of v is infinite or NaN (its exponent bits all
// ones), by integer compares: no floating-point operation, so no flag is
// raised, whatever the NaN.
inline __m128i non_finite_lanes(__m128d v) noexcept {
    const __m128i exponent = _mm_set_epi32(0x7FF00000, 0, 0x7FF00000, 0);
    // The low halves compare equal (0 == 0); the high ones where the
    // exponent is all ones: the lane's sign bit is then set.
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(v), exponent), exponent);
}

// Whether all n doubles at p are finite.
bool all_finite(const double* p, std::size_t n) noexcept {
    __m128i any = _mm_setzero_si128();
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) any = _mm_or_si128(any, non_finite_lanes(_mm_loadu_pd(p + k)));
    unsigned finite = _mm_movemask_pd(_mm_castsi128_pd(any)) == 0 ? 1u : 0u;
    if (k < n)
        finite &=
            static_cast<unsigned>((bits_of(p[k]) & 0x7FF0000000000000u) != 0x7FF0000000000000u);
    return finite != 0;
}

// finite[i] = 1 where point i of the n packed rows at p is finite (all three
// coordinates), else 0; returns how many are. Two points (three registers)
// at a time: bits x0 y0 z0 x1 y1 z1 of their lanes.
std::size_t finite_rows(const double* p, std::size_t n, unsigned char* finite) noexcept {
    std::size_t count = 0, i = 0;
    for (; i + 2 <= n; i += 2) {
        const double* row = p + 3 * i;
        const int m =
            _mm_movemask_pd(_mm_castsi128_pd(non_finite_lanes(_mm_loadu_pd(row)))) |
            _mm_movemask_pd(_mm_castsi128_pd(non_finite_lanes(_mm_loadu_pd(row + 2)))) << 2 |
            _mm_movemask_pd(_mm_castsi128_pd(non_finite_lanes(_mm_loadu_pd(row + 4)))) << 4;
        finite[i] = static_cast<unsigned char>((m & 7) == 0);
        finite[i + 1] = static_cast<unsigned char>((m & 0x38) == 0);
        count += static_cast<std::size_t>(finite[i]) + finite[i + 1];
    }
    if (i < n) {
        finite[i] =
            static_cast<unsigned char>(finite_doubles(reinterpret_cast<const char*>(p + 3 * i), 8));
        count += finite[i];
    }
    return count;
}
#endif

}  // namespace

bool transform_counting_lost(Isa isa, const PointsView& p, const Affine& a, double z_offset,
                             bool tiny, double* out, std::size_t first_index,
                             LostPoints* lost) noexcept {
    // A block's rows in and out stay in the first-level cache between the
    // three steps.
    constexpr std::size_t kBlock = 512;
    bool safe = true;
    unsigned char finite[kBlock];
#ifdef KERNELS_SSE2
    const bool packed = p.type == Scalar::f64 && p.row_stride == 24 && p.col_stride == 8;
#endif
    for (std::size_t start = 0; start < p.count; start += kBlock) {
        const std::size_t n = p.count - start < kBlock ? p.count - start : kBlock;
        PointsView part = p;
        part.data =
            static_cast<const char*>(p.data) + static_cast<std::ptrdiff_t>(start) * p.row_stride;
        part.count = n;
        // Where every point of the block is finite, as in most blocks of a
        // capture, one check of the whole block says so.
        bool every_one = false;
        std::size_t finite_here = 0;
#ifdef KERNELS_SSE2
        if (packed) {
            const auto* in = static_cast<const double*>(part.data);
            every_one = all_finite(in, 3 * n);
            finite_here = every_one ? n : finite_rows(in, n, finite);
        } else
#endif
        {
            for (std::size_t i = 0; i < n; ++i) {
                finite[i] = static_cast<unsigned char>(finite_at(part, i));
                finite_here += finite[i];
            }
        }
        lost->finite += finite_here;
        double* o = out + 3 * start;
        if (!transform_points_on(isa, part, a, z_offset, tiny, o)) safe = false;
#ifdef KERNELS_SSE2
        if (all_finite(o, 3 * n)) continue;
#else
        unsigned all_out = 1;
        for (std::size_t i = 0; i < n; ++i)
            all_out &= finite_doubles(reinterpret_cast<const char*>(o + 3 * i), sizeof(double));
        if (all_out) continue;
#endif
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned was = every_one ? 1u : finite[i];
            if (was & ~finite_doubles(reinterpret_cast<const char*>(o + 3 * i), sizeof(double)) &
                1u) {
                if (lost->lost++ == 0) lost->first = first_index + start + i;
            }
        }
    }
    return safe;
}

}  // namespace kernels
