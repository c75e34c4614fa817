// A pose to its 4x4 homogeneous transform. Pure C++: no Python here.
#pragma once

namespace kernels {

// pose: x, y, z (used as given) and A, B, C in degrees about the fixed X, Y
// and Z axes, applied X first: R = Rz(C) Ry(B) Rx(A). T is row-major, with R
// in rows and columns 0-2, (x, y, z) in column 3 and row 3 exactly 0 0 0 1.
//
// Rounding follows numpy's evaluation of the same formula: the angle is
// A * (pi / 180), sin and cos are the C library's, and each entry of
// (Rz Ry) Rx that sums two products is one fused multiply-add, as in the
// BLAS kernels numpy's matrix product runs on current x86-64. Elsewhere
// the result may differ from numpy's by an ulp of 1.
void pose_transform(const double pose[6], double T[16]) noexcept;

// The three angles in radians, A * (pi / 180) and so on: exactly numpy's
// deg2rad of each, a single rounded product with the same constant.
void pose_radians(const double pose[6], double radians[3]) noexcept;

// The same transform from cosines and sines given for the three angles (in
// the order A, B, C), such as numpy's own cos and sin of pose_radians():
// where those are what numpy gives, so is T.
void pose_transform(const double pose[6], const double cosines[3], const double sines[3],
                    double T[16]) noexcept;

}  // namespace kernels
