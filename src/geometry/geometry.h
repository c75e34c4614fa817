// The module functions get_R_T (pose to homogeneous transform) and get_RGB
// (packed colours to channels).
#pragma once

#include "host/function.h"

namespace geometry {

// get_R_T(x, y, z, A, B, C): the 4x4 float64 transform of a pose; angles in
// degrees, R = Rz(C) @ Ry(B) @ Rx(A), translation unchanged.
extern const host::FunctionSpec get_R_T;

// Whether get_R_T's native path can take these six values, read into pose:
// plain numbers that numpy treats as float64, the angles in the safe range
// (kernels/safe_range.h). Sets no exception.
bool plain_pose(PyObject* const* values, double pose[6]) noexcept;

// The transform of a pose that plain_pose() read, computed natively from
// numpy's own cosines and sines of its angles (host::numpy::cos_sin), so
// that it is numpy's on every release, whatever its float64 sin and cos run
// on. For a native path only while host::numpy::has_own_trigonometry().
// False with an exception set on failure.
bool pose_transform(const double pose[6], double T[16]) noexcept;

// get_RGB(integer): (r, g, b, a) of colours packed as 0xAARRGGBB.
extern const host::FunctionSpec get_RGB;

}  // namespace geometry
