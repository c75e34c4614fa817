"""A capture against what a careful Open3D script does, by size, in one run.

    python bench/bench_capture.py [--sizes 1e4,1e6,3e6,1e7] [--folder DIR] [--repeat N]

For each size (binary PCD captures of float32 x y z, as a camera writes
them), camera.get_pcd_file against Open3D's read, the same transform, its
write into a temporary file beside the capture, fsync of that file, its
rename over the capture and fsync of the folder; both timed in turn, median
of --repeat runs, printed as a ratio, with the capture's cost per point and
that at the largest size over that at 10^6. Then cvt_points against a
numpy copy of the same points (best of batches taken in turn), and the
peak memory and minor page faults of one capture and of the Open3D script,
each size in a fresh interpreter of its own, against the cloud's size
(its points as float64, 24 bytes each).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from bench_support import POSE, best_interleaved, capture_bytes, load_module


def fsync_path(path, flags=os.O_RDONLY):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def careful_open3d(o3d, transform, capture):
    """Open3D's read, the transform, its write into a temporary file beside
    the capture, fsync, rename over the capture, fsync of the folder."""
    cloud = o3d.io.read_point_cloud(capture)
    cloud.transform(transform)
    temporary = capture + ".tmp.pcd"
    o3d.io.write_point_cloud(temporary, cloud)
    fsync_path(temporary)
    os.replace(temporary, capture)
    fsync_path(os.path.dirname(capture) or ".")


def fmt(seconds):
    if seconds < 1e-3:
        return "%8.2f us" % (seconds * 1e6)
    return "%8.2f ms" % (seconds * 1e3)


def repeats_for(n, repeat):
    if repeat:
        return repeat
    return 15 if n <= 10**5 else 9 if n <= 10**6 else 5


def captures(camera_api, library, folder, sizes, repeat):
    import open3d as o3d

    cam = camera_api.camera()
    transform = camera_api.get_R_T(*POSE) @ cam.eye_hand_matrix
    work = tempfile.mkdtemp(dir=folder)
    capture = os.path.join(work, "capture.pcd")
    library.file_name = capture
    print("capture vs Open3D read + transform + durable write (median, in turn), on %s" % folder)
    print("  %9s %11s %11s %8s %12s" % ("points", "capture", "Open3D", "ratio", "ns/point"))
    per_point = {}
    try:
        for n in sizes:
            original = capture_bytes(n, np.random.default_rng(2))

            def fresh():
                with open(capture, "wb") as f:
                    f.write(original)

            times = {"module": [], "open3d": []}
            for _ in range(repeats_for(n, repeat)):
                for name, fn in (("module", lambda: cam.get_pcd_file("c:\\aaa.pcd", POSE, 0)),
                                 ("open3d", lambda: careful_open3d(o3d, transform, capture))):
                    fresh()
                    t0 = time.perf_counter()
                    fn()
                    times[name].append(time.perf_counter() - t0)
            ours = statistics.median(times["module"])
            theirs = statistics.median(times["open3d"])
            per_point[n] = ours / n
            print("  %9d %s %s %8.3f %12.1f" % (n, fmt(ours), fmt(theirs), ours / theirs,
                                                 ours / n * 1e9))
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    largest = max(per_point)
    if 10**6 in per_point and largest > 10**6:
        print("  capture per point at %d over 10^6: %.3f" % (
            largest, per_point[largest] / per_point[10**6]))


def conversions(camera_api, sizes):
    cam = camera_api.camera()
    print("cvt_points vs points.copy(), float64 points (best of 7 batches, in turn)")
    print("  %9s %11s %11s %8s" % ("points", "cvt_points", "copy", "ratio"))
    rng = np.random.default_rng(0)
    for n in sizes:
        points = rng.uniform(-1000, 1000, (n, 3))
        ours, copy = best_interleaved([lambda: cam.cvt_points(POSE, points, 5.0),
                                       lambda: points.copy()], seconds=1.0)
        print("  %9d %s %s %8.3f" % (n, fmt(ours), fmt(copy), ours / copy))


CHILD = """
import json, os, resource, sys
sys.path.insert(0, sys.argv[3])
import numpy as np
import open3d as o3d
import camera_api
from sources import VarnoqShoot
capture, which = sys.argv[1], sys.argv[2]
VarnoqShoot.file_name = capture
cam = camera_api.camera()
pose = %r
transform = camera_api.get_R_T(*pose) @ cam.eye_hand_matrix
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
# The high-water mark starts again from the RSS now.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS")
before = resource.getrusage(resource.RUSAGE_SELF)
if which == "module":
    cam.get_pcd_file("c:\\\\aaa.pcd", pose, 0)
else:
    cloud = o3d.io.read_point_cloud(capture)
    cloud.transform(transform)
    o3d.io.write_point_cloud(capture + ".tmp.pcd", cloud)
    os.replace(capture + ".tmp.pcd", capture)
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"peak": status("VmHWM") - base,
                  "faults": after.ru_minflt - before.ru_minflt}))
""" % (POSE,)


def memory(lib_folder, folder, sizes):
    """Peak RSS over the interpreter's before the call, and minor faults,
    of one capture and of the Open3D script, each in a process of its own."""
    print("peak RSS over the process's before the call, against the cloud (n x 24 bytes); "
          "minor page faults; each in a fresh process")
    print("  %9s %10s %7s %10s %7s %9s %10s %10s" % (
        "points", "capture", "x cloud", "Open3D", "x cloud", "cap/O3D", "faults", "O3D faults"))
    work = tempfile.mkdtemp(dir=folder)
    capture = os.path.join(work, "capture.pcd")
    try:
        for n in sizes:
            original = capture_bytes(n, np.random.default_rng(2))
            got = {}
            for which in ("module", "open3d"):
                with open(capture, "wb") as f:
                    f.write(original)
                # Run in the captures' folder: "-c" puts the working folder
                # first on the path, and no module there must stand in.
                out = subprocess.run([sys.executable, "-c", CHILD, capture, which, lib_folder],
                                     capture_output=True, text=True, check=True, cwd=work).stdout
                got[which] = json.loads(out.splitlines()[-1])
            cloud = 24 * n
            print("  %9d %7.1f MiB %7.2f %7.1f MiB %7.2f %9.2f %10d %10d" % (
                n, got["module"]["peak"] / 2**20, got["module"]["peak"] / cloud,
                got["open3d"]["peak"] / 2**20, got["open3d"]["peak"] / cloud,
                got["module"]["peak"] / got["open3d"]["peak"], got["module"]["faults"],
                got["open3d"]["faults"]))
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


def sizes_of(text):
    return [int(float(word)) for word in text.split(",") if word]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=sizes_of, default=sizes_of("1e4,1e6,3e6,1e7"),
                    help="capture sizes in points, comma-separated (default 1e4,1e6,3e6,1e7)")
    ap.add_argument("--conversion-sizes", type=sizes_of, default=sizes_of("1e6,1e7"),
                    help="cvt_points sizes (default 1e6,1e7)")
    ap.add_argument("--folder", default=str(Path(__file__).resolve().parent),
                    help="where the captures are written (default: bench/)")
    ap.add_argument("--repeat", type=int, default=0, help="runs per capture size")
    ap.add_argument("--skip", default="", help="parts to skip: captures,conversions,memory")
    args = ap.parse_args()
    skip = set(args.skip.split(","))

    lib_folder = tempfile.mkdtemp()
    camera_api, library = load_module(lib_folder)
    import open3d as o3d
    print("CPython %s, numpy %s, Open3D %s, GLIBC_TUNABLES=%s" % (
        sys.version.split()[0], np.__version__, o3d.__version__,
        os.environ.get("GLIBC_TUNABLES", "")))
    if "captures" not in skip:
        captures(camera_api, library, args.folder, args.sizes, args.repeat)
    if "conversions" not in skip:
        conversions(camera_api, args.conversion_sizes)
    if "memory" not in skip:
        memory(str(Path(lib_folder) / "lib"), args.folder, args.sizes)


if __name__ == "__main__":
    main()
