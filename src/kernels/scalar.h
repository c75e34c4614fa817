// The element types a kernel reads: the plain real types of array memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

enum class Scalar { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64 };

// An element type from its kind ('f' floating, 'i' signed, 'u' unsigned)
// and size in bytes. Returns false for any other combination.
inline bool scalar_of(char kind, std::size_t size, Scalar* out) noexcept {
    switch (kind) {
        case 'f':
            if (size == 8) *out = Scalar::f64;
            else if (size == 4) *out = Scalar::f32;
            else return false;
            return true;
        case 'i':
            if (size == 1) *out = Scalar::i8;
            else if (size == 2) *out = Scalar::i16;
            else if (size == 4) *out = Scalar::i32;
            else if (size == 8) *out = Scalar::i64;
            else return false;
            return true;
        case 'u':
            if (size == 1) *out = Scalar::u8;
            else if (size == 2) *out = Scalar::u16;
            else if (size == 4) *out = Scalar::u32;
            else if (size == 8) *out = Scalar::u64;
            else return false;
            return true;
        default: return false;
    }
}

// The element of type `type` at p (aligned for it), as numpy casts it to
// float64.
inline double read_as_double(const char* p, Scalar type) noexcept {
    switch (type) {
        case Scalar::f64: return *reinterpret_cast<const double*>(p);
        case Scalar::f32: return *reinterpret_cast<const float*>(p);
        case Scalar::i8: return *reinterpret_cast<const std::int8_t*>(p);
        case Scalar::i16: return *reinterpret_cast<const std::int16_t*>(p);
        case Scalar::i32: return *reinterpret_cast<const std::int32_t*>(p);
        case Scalar::i64: return static_cast<double>(*reinterpret_cast<const std::int64_t*>(p));
        case Scalar::u8: return *reinterpret_cast<const std::uint8_t*>(p);
        case Scalar::u16: return *reinterpret_cast<const std::uint16_t*>(p);
        case Scalar::u32: return *reinterpret_cast<const std::uint32_t*>(p);
        case Scalar::u64: return static_cast<double>(*reinterpret_cast<const std::uint64_t*>(p));
    }
    return 0.0;
}

}  // namespace kernels
