"""What the checked write-back costs on a large capture.

Times, in one run and interleaved, on a file of N points (default 10**6,
binary PCD with colours) in a folder on the disk under test:

  bare      Open3D alone: read_point_cloud + write_point_cloud over the file
  plain     the capture's own steps written out in Python, writing straight
            over the file (no temporary file, no check, no fsync)
  module    camera.get_pcd_file: the same steps, with the write-back through
            a checked, flushed temporary file

and prints medians and the ratios (module - plain) / bare and module / plain.

    python bench/bench_capture.py [--points N] [--repeat R] [--dir DIR]
"""
import argparse
import os
import statistics
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import open3d as o3d


def make_library(folder):
    """A capture library that returns a fixed file, as a `sources` package."""
    pkg = Path(folder) / "lib" / "sources"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "VarnoqShoot.py").write_text(textwrap.dedent("""
        file_name = None
        def init_device(): pass
        def set_config(): pass
        def get_pcd_file(path): return file_name
    """))
    sys.path.insert(0, str(pkg.parent))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=10**6)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--dir", default=None, help="folder on the disk under test (default: a temp folder)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        make_library(folder)
        import camera_api
        from sources import VarnoqShoot

        rng = np.random.default_rng(0)
        source = o3d.geometry.PointCloud()
        source.points = o3d.utility.Vector3dVector(rng.uniform(-500, 500, (args.points, 3)))
        source.colors = o3d.utility.Vector3dVector(rng.uniform(0, 1, (args.points, 3)))
        template = os.path.join(folder, "template.pcd")
        capture = os.path.join(folder, "capture.pcd")
        assert o3d.io.write_point_cloud(template, source)
        with open(template, "rb") as f:
            template_bytes = f.read()
        VarnoqShoot.file_name = capture
        cam = camera_api.camera()
        pose = [350.0, -120.0, 610.0, 12.5, -33.0, 147.0]

        def fresh():
            with open(capture, "wb") as f:
                f.write(template_bytes)

        def bare():
            cloud = o3d.io.read_point_cloud(capture)
            o3d.io.write_point_cloud(capture, cloud)

        def plain():
            file_path = VarnoqShoot.get_pcd_file("c:\\aaa.pcd")
            cloud = o3d.io.read_point_cloud(file_path)
            points = cam.cvt_points(pose, np.asarray(cloud.points), 0)
            cloud.points = o3d.utility.Vector3dVector(points)
            o3d.io.write_point_cloud(file_path, cloud)

        def module():
            cam.get_pcd_file("c:\\aaa.pcd", pose, 0)

        cases = {"bare": bare, "plain": plain, "module": module}
        times = {name: [] for name in cases}
        for _ in range(args.repeat):
            for name, fn in cases.items():
                fresh()
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)

    med = {name: statistics.median(t) for name, t in times.items()}
    print(f"{args.points} points, {len(template_bytes) / 1e6:.1f} MB file, median of {args.repeat}, "
          f"folder on {args.dir or tempfile.gettempdir()}")
    for name, t in med.items():
        print(f"  {name:7s} {t * 1000:8.1f} ms")
    print(f"  write-back check and flush: (module - plain) / bare = "
          f"{(med['module'] - med['plain']) / med['bare']:+.1%}")
    print(f"  module / plain = {med['module'] / med['plain']:.3f}")


if __name__ == "__main__":
    main()
