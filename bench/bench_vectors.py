"""Ways into an Open3D cloud's points, side by side in one run.

    python bench/bench_vectors.py [--sizes 1e6,1e7]

For each size, a cloud made to hold the same float64 rows: through
Vector3dVector and the points setter; through the PointCloud constructor;
through a tensor cloud sharing the array's memory and to_legacy(); and
sized by create_from_depth_image (a 1 x N image of depth 1), its points
then written in place, as the module's native read does. Best time of a
few, and the minor page faults of the last run.
"""
import argparse
import resource
import time

import numpy as np
import open3d as o3d


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1e6,1e7", help="points, comma-separated")
    ap.add_argument("--repeat", type=int, default=4)
    args = ap.parse_args()
    camera = o3d.camera.PinholeCameraIntrinsic(1, 1, 1.0, 1.0, 0.0, 0.0)
    print("Open3D %s, numpy %s" % (o3d.__version__, np.__version__))
    print("  %9s %-26s %10s %9s" % ("points", "way", "best", "faults"))
    for n in (int(float(w)) for w in args.sizes.split(",")):
        rows = np.random.default_rng(0).uniform(-1, 1, (n, 3))

        def setter():
            cloud = o3d.geometry.PointCloud()
            cloud.points = o3d.utility.Vector3dVector(rows)
            return cloud

        def constructor():
            return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rows))

        def tensor():
            return o3d.t.geometry.PointCloud(o3d.core.Tensor.from_numpy(rows)).to_legacy()

        def depth_image():
            image = o3d.geometry.Image(np.ones((1, n), dtype=np.float32))
            cloud = o3d.geometry.PointCloud.create_from_depth_image(image, camera)
            np.asarray(cloud.points)[:] = rows
            return cloud

        for name, way in (("Vector3dVector + setter", setter), ("constructor", constructor),
                          ("tensor + to_legacy", tensor), ("create_from_depth_image", depth_image)):
            best = float("inf")
            for _ in range(args.repeat):
                before = faults()
                t0 = time.perf_counter()
                cloud = way()
                best = min(best, time.perf_counter() - t0)
                faulted = faults() - before
                assert np.array_equal(np.asarray(cloud.points), rows)
                del cloud
            print("  %9d %-26s %7.1f ms %9d" % (n, name, best * 1e3, faulted))


if __name__ == "__main__":
    main()
