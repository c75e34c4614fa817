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

}  // namespace kernels
