"""The fixed cost of a capture: get_pcd_file against a careful Open3D script.

    python bench/bench_small_capture.py [--sizes 1,100,10000] [--runs 400]
                                        [--folder DIR] [--profile]

For each size, a binary PCD capture of float32 points (as a camera writes
it) is prepared once; a capture library that returns its name stands in for
the device, so that the device's own cost is not counted. Before every run
the capture gets its bytes back (not timed). Then, in turn, run for run:

- get_pcd_file (the module: lock, checks, native read, conversion, checked
  write-back);
- the script: o3d.io.read_point_cloud, the pose applied with numpy,
  o3d.io.write_point_cloud to a temporary file beside the capture, fsync
  it, os.replace it over the capture, fsync the folder.

Prints the median of each (and the quartiles), and the ratio of the
medians. --profile counts the calls into os, os.path, io, tempfile and time
of one capture (not those they make themselves), the steps a fixed cost
is made of.
"""
import argparse
import collections
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import open3d as o3d

from bench_support import POSE, capture_bytes, load_module


def careful_script(capture, transform):
    """What a careful script does with Open3D alone: read, transform with
    numpy, write a temporary file beside the capture, fsync it, rename it
    over the capture, fsync the folder."""
    cloud = o3d.io.read_point_cloud(capture)
    points = np.asarray(cloud.points)
    cloud.points = o3d.utility.Vector3dVector(points @ transform[:3, :3].T + transform[:3, 3])
    folder = os.path.dirname(capture)
    temporary = os.path.join(folder, ".script-" + os.path.basename(capture))
    o3d.io.write_point_cloud(temporary, cloud)
    fd = os.open(temporary, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temporary, capture)
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    return cloud


def fmt(seconds):
    return "%8.3f ms" % (seconds * 1e3)


def run_size(camera_api, library, cam, folder, n, runs):
    rng = np.random.default_rng(n)
    capture = os.path.join(folder, "capture.pcd")
    original = capture_bytes(n, rng)
    library.file_name = capture
    transform = camera_api.get_R_T(*POSE) @ cam.eye_hand_matrix

    def fresh():
        with open(capture, "wb") as f:
            f.write(original)

    def module():
        cam.get_pcd_file("c:\\aaa.pcd", POSE, 0)

    def script():
        careful_script(capture, transform)

    for fn in (module, script):  # warm up: first imports, first page faults
        for _ in range(3):
            fresh()
            fn()
    times = {"module": [], "script": []}
    for i in range(runs):
        # Interleaved, and which goes first alternates.
        order = (("module", module), ("script", script))
        for name, fn in order if i % 2 == 0 else order[::-1]:
            fresh()
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.quantiles(t, n=4) for name, t in times.items()}


# What a capture works through, counted by --profile.
COUNTED = [(os, name) for name in ["fspath", "stat", "lstat", "fstat", "open", "close", "chmod",
                                   "fchmod", "replace", "scandir", "unlink", "geteuid",
                                   "listxattr", "fsync", "fsdecode", "fsencode", "urandom",
                                   "access"] if hasattr(os, name)]
COUNTED += [(os.path, name) for name in ["realpath", "split", "splitext", "join", "lexists"]]
COUNTED += [(io, "open"), (tempfile, "gettempdir"), (time, "time"), (time, "monotonic")]


def profile(camera_api, library, cam, folder):
    capture = os.path.join(folder, "capture.pcd")
    with open(capture, "wb") as f:
        f.write(capture_bytes(100, np.random.default_rng(0)))
    library.file_name = capture
    counts = collections.Counter()
    depth = [0]  # calls made inside a counted one (realpath's lstats) are not counted
    saved = []
    for module, name in COUNTED:
        real = getattr(module, name)
        saved.append((module, name, real))
        label = "%s.%s" % ("os.path" if module is os.path else module.__name__, name)

        def counting(*args, _real=real, _label=label, **kwargs):
            if depth[0] == 0:
                counts[_label] += 1
            depth[0] += 1
            try:
                return _real(*args, **kwargs)
            finally:
                depth[0] -= 1
        setattr(module, name, counting)
    try:
        cam.get_pcd_file("c:\\aaa.pcd", POSE, 0)
    finally:
        for module, name, real in saved:
            setattr(module, name, real)
    print("calls of one 100-point capture (%d in all):" % sum(counts.values()))
    for label, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        print("  %4d %s" % (count, label))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1,100,10000",
                    help="numbers of points, comma-separated (default: 1,100,10000)")
    ap.add_argument("--runs", type=int, default=400, help="timed runs of each, per size")
    ap.add_argument("--folder", default=str(Path(__file__).resolve().parent),
                    help="where the capture lives (default: bench/, on the disk)")
    ap.add_argument("--profile", action="store_true",
                    help="also count the calls one capture makes")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    with tempfile.TemporaryDirectory() as folder:
        camera_api, library = load_module(folder)
    cam = camera_api.camera()
    print("CPython %s, numpy %s, Open3D %s; %s" % (sys.version.split()[0], np.__version__,
                                                   o3d.__version__, camera_api.__file__))
    print("captures in %s; median (quartiles) of %d interleaved runs" % (args.folder, args.runs))
    work = tempfile.mkdtemp(dir=args.folder)
    try:
        if args.profile:
            profile(camera_api, library, cam, work)
        print("  %8s | %-30s | %-30s | %s" % ("points", "get_pcd_file", "Open3D script",
                                              "ours / script"))
        for n in sizes:
            q = run_size(camera_api, library, cam, work, n, args.runs)
            m, s = q["module"], q["script"]
            print("  %8d | %s (%.3f-%.3f) | %s (%.3f-%.3f) | %6.2f" % (
                n, fmt(m[1]), m[0] * 1e3, m[2] * 1e3, fmt(s[1]), s[0] * 1e3, s[2] * 1e3,
                m[1] / s[1]))
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
