"""A capture beside many unrelated files against the same capture in empty
folders, in one run.

    python bench/bench_full_folders.py [--quick]

Prints, for camera.get_pcd_file on a capture of 10^4 points (x y z, binary
PCD) on each write-back route (replaced beside the capture; copied over it
in place, as for a file of two links), the time of one capture with 20,000
unrelated files in the system's temporary folder, and with 20,000 beside
the capture, as ratios to the same capture with both folders empty. The
leftovers of a capture are found by name and the sweep of stale temporary
files runs once per folder in a process, so the ratios should stay near 1.
The first capture into each folder (the one that sweeps it) is shown
apart. Times are the best of interleaved batches (the least disturbed by
the rest of the machine).
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import open3d as o3d

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_paths import POSE, best_interleaved, fmt, load_module  # noqa: E402

POINTS = 10 ** 4
UNRELATED = 20_000
ROUTES = ["replace beside", "copy in place"]
PLACES = ["empty folders", "20,000 in the temporary folder", "20,000 beside the capture"]


def fill(folder, count):
    for i in range(count):
        (folder / ("unrelated%05d.tmp" % i)).touch()


def write_capture(path, rng):
    points = rng.uniform([-200.0, -150.0, 300.0], [200.0, 150.0, 900.0], size=(POINTS, 3))
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    assert o3d.io.write_point_cloud(str(path), cloud)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="shorter batches")
    ap.add_argument("--folder", default=None,
                    help="where the folders go (default: the system's temporary folder)")
    args = ap.parse_args()
    seconds, repeat = (0.3, 5) if args.quick else (1.0, 9)
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory(dir=args.folder) as root:
        root = Path(root)
        camera_api, library = load_module(root)
        cam = camera_api.camera()
        print("get_pcd_file, %d points, ratio to the same capture in empty folders (best of %d)"
              % (POINTS, repeat))
        print("  %-15s %-31s %11s %11s %7s" % ("route", "unrelated files", "first", "capture", "ratio"))
        for route in ROUTES:
            calls, firsts = [], []
            for k, place in enumerate(PLACES):
                folder, temp = root / route / str(k) / "cell", root / route / str(k) / "temp"
                folder.mkdir(parents=True), temp.mkdir()
                if place.endswith("temporary folder"):
                    fill(temp, UNRELATED)
                elif place.endswith("capture"):
                    fill(folder, UNRELATED)
                capture = folder / "capture.pcd"
                write_capture(capture, rng)
                if route == "copy in place":
                    os.link(capture, folder / "second link.pcd")

                def call(capture=capture, temp=temp):
                    tempfile.tempdir = str(temp)
                    library.file_name = str(capture)
                    cam.get_pcd_file(str(capture), POSE, 0)
                start = time.perf_counter()
                call()
                firsts.append(time.perf_counter() - start)
                calls.append(call)
            times = best_interleaved(calls, seconds, repeat)
            for place, first, t in zip(PLACES, firsts, times):
                print("  %-15s %-31s %s %s %7.3f" % (route, place, fmt(first), fmt(t), t / times[0]))
            tempfile.tempdir = None


if __name__ == "__main__":
    main()
