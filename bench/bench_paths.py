"""The native path against the reference path, in one run.

    python bench/bench_paths.py [--quick]

Prints, for 10^3, 10^5, 10^6 and 10^7 float64 points, camera.cvt_points
on the native path, on the reference path (np rebound to a forwarding
object), Open3D's PointCloud.transform on the same points and points.copy()
(the memory floor, timed in turn with the native path); then get_R_T,
get_RGB on 10^6 colours, the conversion's peak memory, and
camera.get_pcd_file on three captures of about 10^6 points
(x y z; x y z with packed rgb; organised 1280 x 1024 with 20% NaN points)
against Open3D's own read plus a durable write (a temporary file, fsync,
replace), on the disk and on tmpfs.
Times are the best of several runs (the least disturbed by the rest of the
machine); file times are medians of interleaved runs.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import timeit
import tracemalloc
from pathlib import Path

import numpy as np
import open3d as o3d

from bench_support import POSE, best_interleaved, load_module


class Forward:
    """Forwards every attribute to numpy: rebound as the module's np, it
    sends every call down the reference path."""

    def __getattr__(self, name):
        return getattr(np, name)


def best(fn, seconds=0.5, repeat=7):
    """Best time of one call, in seconds, from `repeat` timed batches."""
    fn()
    once = timeit.timeit(fn, number=1)
    number = max(1, int(seconds / repeat / max(once, 1e-9)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def with_reference_path(module, fn):
    def run():
        module.np = Forward()
        try:
            return fn()
        finally:
            module.np = np
    return run


def peak_bytes(fn):
    """Peak memory traced while fn runs (numpy's arrays included), over what
    was traced before."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return peak, result


def fmt(seconds):
    if seconds < 1e-3:
        return "%8.2f us" % (seconds * 1e6)
    return "%8.2f ms" % (seconds * 1e3)


def conversions(camera_api, cam, sizes):
    print("cvt_points, float64 points (best of 7)")
    print("  %9s %11s %11s %11s %11s | %7s %7s %7s" % (
        "points", "native", "reference", "o3d", "copy", "nat/cp", "ref/nat", "nat/o3d"))
    rng = np.random.default_rng(0)
    T = camera_api.get_R_T(*POSE) @ cam.eye_hand_matrix
    for n in sizes:
        points = rng.uniform(-1000, 1000, (n, 3))
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        reference = best(with_reference_path(camera_api, lambda: cam.cvt_points(POSE, points, 5.0)))
        o3d_transform = best(lambda: cloud.transform(T))
        # The conversion and its floor in turn: their ratio is the one the
        # kernel is judged by.
        native, copy = best_interleaved([lambda: cam.cvt_points(POSE, points, 5.0),
                                         lambda: points.copy()])
        print("  %9d %s %s %s %s | %7.2f %7.1f %7.2f" % (
            n, fmt(native), fmt(reference), fmt(o3d_transform), fmt(copy), native / copy,
            reference / native, native / o3d_transform))
    points = rng.uniform(-1000, 1000, (10**6, 3))
    result_bytes = 10**6 * 3 * 8
    native_peak, _ = peak_bytes(lambda: cam.cvt_points(POSE, points, 5.0))
    reference_peak, _ = peak_bytes(with_reference_path(
        camera_api, lambda: cam.cvt_points(POSE, points, 5.0)))
    print("  peak memory, 10^6 points (result %.1f MiB): native %.1f MiB = %.2fx, "
          "reference %.1f MiB = %.2fx" % (
              result_bytes / 2**20, native_peak / 2**20, native_peak / result_bytes,
              reference_peak / 2**20, reference_peak / result_bytes))


def pose_and_colour(camera_api):
    print("get_R_T and get_RGB (best of 7)")
    native = best(lambda: camera_api.get_R_T(*POSE))
    reference = best(with_reference_path(camera_api, lambda: camera_api.get_R_T(*POSE)))
    empty = best(lambda: np.empty((4, 4)))
    print("  get_R_T(pose)            native %s  reference %s  reference/native %5.1f  "
          "(np.empty((4, 4)) %s)" % (fmt(native), fmt(reference), reference / native, fmt(empty)))
    colours = np.random.default_rng(1).integers(0, 2**32, 10**6, dtype=np.uint32)
    for name, value in [("uint32 array", colours), ("int64 array", colours.astype(np.int64))]:
        native = best(lambda: camera_api.get_RGB(value))
        reference = best(with_reference_path(camera_api, lambda: camera_api.get_RGB(value)))
        print("  get_RGB(10^6, %-13s native %s  reference %s  reference/native %5.1f" % (
            name + ")", fmt(native), fmt(reference), reference / native))


def capture_file(path, kind, rng):
    """Writes a binary PCD capture of float32 points, as a camera does:
    "xyz" and "xyzrgb" 10^6 points in one row, "organised" 1280 x 1024 with
    a fifth of the points NaN."""
    width, height = (1280, 1024) if kind == "organised" else (10**6, 1)
    n = width * height
    xyz = rng.uniform(-500, 500, (n, 3)).astype(np.float32)
    if kind == "organised":
        xyz[rng.random(n) < 0.2] = np.nan
    fields = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")]
    if kind == "xyzrgb":
        fields.append(("rgb", "<u4"))
    rows = np.empty(n, dtype=fields)
    rows["x"], rows["y"], rows["z"] = xyz.T
    if kind == "xyzrgb":
        rows["rgb"] = rng.integers(0, 2**24, n, dtype=np.uint32)
    header = ("VERSION .7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\nWIDTH %d\nHEIGHT %d\n"
              "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA binary\n" % (
                  " ".join(f for f, _ in fields), " ".join("4" for _ in fields),
                  " ".join("U" if f == "rgb" else "F" for f, _ in fields),
                  " ".join("1" for _ in fields), width, height, n))
    with open(path, "wb") as f:
        f.write(header.encode() + rows.tobytes())


def durable_open3d(capture):
    """Open3D's own read, then its write into a temporary file beside the
    capture, fsync, and the temporary file put in the capture's place."""
    cloud = o3d.io.read_point_cloud(capture)
    temporary = capture + ".tmp.pcd"
    o3d.io.write_point_cloud(temporary, cloud)
    fd = os.open(temporary, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, capture)


def captures(camera_api, library, folder, label, repeat):
    """get_pcd_file against Open3D's read plus a durable write, on folder,
    for each kind of capture."""
    work = tempfile.mkdtemp(dir=folder)
    try:
        rng = np.random.default_rng(2)
        capture = os.path.join(work, "capture.pcd")
        library.file_name = capture
        cam = camera_api.camera()
        for kind in ("xyz", "xyzrgb", "organised"):
            capture_file(capture, kind, rng)
            with open(capture, "rb") as f:
                original = f.read()

            def fresh():
                with open(capture, "wb") as f:
                    f.write(original)

            def module():
                cam.get_pcd_file("c:\\aaa.pcd", POSE, 0)

            def reference():
                with_reference_path(camera_api, module)()

            times = {"open3d": [], "module": [], "reference": []}
            for _ in range(repeat):
                for name, fn in (("open3d", lambda: durable_open3d(capture)), ("module", module),
                                 ("reference", reference)):
                    fresh()
                    t0 = time.perf_counter()
                    fn()
                    times[name].append(time.perf_counter() - t0)
            med = {name: statistics.median(t) for name, t in times.items()}
            print("  %-5s %-9s Open3D read + durable write %s  get_pcd_file %s (%.3fx)  "
                  "on the reference path %s (%.2fx)" % (
                      label, kind, fmt(med["open3d"]), fmt(med["module"]),
                      med["module"] / med["open3d"], fmt(med["reference"]),
                      med["reference"] / med["open3d"]))
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes and repeats")
    ap.add_argument("--disk", default=str(Path(__file__).resolve().parent),
                    help="a folder on the disk (default: bench/)")
    ap.add_argument("--tmpfs", default="/dev/shm", help="a folder on tmpfs (default: /dev/shm)")
    args = ap.parse_args()
    sizes = [10**3, 10**5] if args.quick else [10**3, 10**5, 10**6, 10**7]

    with tempfile.TemporaryDirectory() as folder:
        camera_api, library = load_module(folder)
    cam = camera_api.camera()
    print("CPython %s, numpy %s, Open3D %s" % (sys.version.split()[0], np.__version__,
                                               o3d.__version__))
    conversions(camera_api, cam, sizes)
    pose_and_colour(camera_api)
    print("get_pcd_file, binary PCD captures of about 10^6 points (median of %d, interleaved)"
          % (3 if args.quick else 9))
    for label, folder in (("disk", args.disk), ("tmpfs", args.tmpfs)):
        if os.path.isdir(folder):
            captures(camera_api, library, folder, label, 3 if args.quick else 9)
        else:
            print("  %-7s (no folder %s)" % (label, folder))


if __name__ == "__main__":
    main()
