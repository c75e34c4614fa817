// Times the point transform with its results stored through the caches and
// past them, and the copy that reads them next (as Open3D's does), at the
// sizes given on the command line. Built and run by bench_streaming.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/points.h"

namespace {

double seconds_of(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const kernels::Affine m = {{{0.36, -0.48, 0.8, 350.5}, {0.8, 0.6, 0.0, -120.25},
                                {-0.48, 0.64, 0.6, 610.0}}};
    std::printf("%9s %12s %12s %8s %14s %14s %8s\n", "points", "through", "past", "ratio",
                "copy after th.", "copy after p.", "ratio");
    for (int a = 1; a < argc; ++a) {
        const std::size_t n = static_cast<std::size_t>(std::atof(argv[a]));
        std::vector<double> in(3 * n), out(3 * n + 8), next(3 * n);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1000.0, 1000.0);
        for (double& v : in) v = u(rng);
        // 16-byte aligned, as numpy's and Open3D's large blocks are.
        double* o = out.data();
        kernels::PointsView view{in.data(), n, 24, 8, kernels::Scalar::f64};
        const int repeat = n > 2000000 ? 5 : 15;
        double best[2] = {1e9, 1e9}, best_next[2] = {1e9, 1e9};
        for (int r = 0; r < repeat; ++r) {
            for (int stream = 0; stream < 2; ++stream) {
                auto t0 = std::chrono::steady_clock::now();
                kernels::transform_points(view, m, 5.0, false, o, stream != 0);
                best[stream] = std::min(best[stream], seconds_of(t0));
                t0 = std::chrono::steady_clock::now();
                std::memcpy(next.data(), o, 24 * n);
                best_next[stream] = std::min(best_next[stream], seconds_of(t0));
            }
        }
        std::printf("%9zu %9.3f ms %9.3f ms %8.3f %11.3f ms %11.3f ms %8.3f\n", n, best[0] * 1e3,
                    best[1] * 1e3, best[1] / best[0], best_next[0] * 1e3, best_next[1] * 1e3,
                    best_next[1] / best_next[0]);
    }
    return 0;
}
