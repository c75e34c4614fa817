#include "kernels/pose.h"

#include <cmath>

namespace kernels {

void pose_transform(const double pose[6], double T[16]) noexcept {
    constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
    const double a = pose[3] * kRadiansPerDegree;
    const double b = pose[4] * kRadiansPerDegree;
    const double c = pose[5] * kRadiansPerDegree;
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);

    // Rz Ry: one product in each entry, so no rounding beyond it.
    const double M[3][3] = {
        {cc * cb, -sc, cc * sb},
        {sc * cb, cc, sc * sb},
        {-sb, 0.0, cb},
    };
    // (Rz Ry) Rx, with Rx = [[1, 0, 0], [0, ca, -sa], [0, sa, ca]].
    for (int i = 0; i < 3; ++i) {
        T[4 * i + 0] = M[i][0];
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
