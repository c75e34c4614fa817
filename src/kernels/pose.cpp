/*
 * Builds the matrix in stages: degrees become radians, the shorter overload takes their cosines
 * and sines, and the longer one does all the matrix arithmetic. Callers with their own cosines and
 * sines enter at that last stage.
 */
#include "kernels/pose.h"

#include <cmath>

namespace kernels {

void pose_radians(const double pose[6], double radians[3]) noexcept {
    constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
    for (int i = 0; i < 3; ++i) radians[i] = pose[3 + i] * kRadiansPerDegree;
}

void pose_transform(const double pose[6], double T[16]) noexcept {
    double radians[3], cosines[3], sines[3];
    pose_radians(pose, radians);
    for (int i = 0; i < 3; ++i) {
        cosines[i] = std::cos(radians[i]);
        sines[i] = std::sin(radians[i]);
    }
    pose_transform(pose, cosines, sines, T);
}

void pose_transform(const double pose[6], const double cosines[3], const double sines[3],
                    double T[16]) noexcept {
    const double ca = cosines[0], sa = sines[0];
    const double cb = cosines[1], sb = sines[1];
    const double cc = cosines[2], sc = sines[2];

    // Rz Ry: one product in each entry, so no rounding beyond it.
    const double M[3][3] = {
        {cc * cb, -sc, cc * sb},
        {sc * cb, cc, sc * sb},
        {-sb, 0.0, cb},
    };
    // (Rz Ry) Rx, with Rx = [[1, 0, 0], [0, ca, -sa], [0, sa, ca]].
    for (int i = 0; i < 3; ++i) {
        // The first column of Rx is (1, 0, 0), so this column is copied without further rounding.
        T[4 * i + 0] = M[i][0];
        // Only the M[i][1] product is rounded before the sum; swapping which product is fused can
        // change the last bit.
        T[4 * i + 1] = std::fma(M[i][2], sa, M[i][1] * ca);
        T[4 * i + 2] = std::fma(M[i][2], ca, M[i][1] * -sa);
        T[4 * i + 3] = pose[i];
    }
    T[12] = 0.0;
    T[13] = 0.0;
    T[14] = 0.0;
    T[15] = 1.0;
}

}  // namespace kernels
