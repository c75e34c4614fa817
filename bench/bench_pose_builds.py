"""get_R_T and cvt_points (1 and 10^6 points) of two builds of the module,
side by side in one run: each Python given runs the same timings in turns,
and the first's times are printed as ratios over the second's. Meant for a
change of the native routes, such as where the pose's cosines and sines
come from: install the two builds into two virtual environments.

    python bench/bench_pose_builds.py NEW_PYTHON OLD_PYTHON [--rounds R]
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

TIMINGS = r"""
import json, sys, tempfile, textwrap, timeit
from pathlib import Path
import numpy as np
with tempfile.TemporaryDirectory() as folder:
    pkg = Path(folder) / "sources"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "VarnoqShoot.py").write_text("def init_device(): pass\ndef set_config(): pass\n")
    sys.path.insert(0, folder)
    import camera_api
cam = camera_api.camera()
pose = [350.5, -120.25, 610.0, 12.5, -33.0, 147.0]
one = np.random.default_rng(0).uniform(-800, 800, (1, 3))
million = np.random.default_rng(0).uniform(-800, 800, (10 ** 6, 3))
cases = {
    "get_R_T": (lambda: camera_api.get_R_T(*pose), 20000),
    "cvt_points, 1 point": (lambda: cam.cvt_points(pose, one, 5), 20000),
    "cvt_points, 10^6 points": (lambda: cam.cvt_points(pose, million, 5), 5),
}
out = {"numpy": np.__version__}
for name, (call, number) in cases.items():
    out[name] = min(timeit.repeat(call, number=number, repeat=5)) / number
print(json.dumps(out))
"""


def timings(python):
    proc = subprocess.run([python, "-c", TIMINGS], capture_output=True, text=True, check=True,
                          cwd=Path(__file__).resolve().parent)
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("new", help="Python with the build to measure")
    ap.add_argument("old", help="Python with the build to compare it with")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    best = {}
    for _ in range(args.rounds):
        for which in ("new", "old"):
            for name, value in timings(getattr(args, which)).items():
                if name == "numpy":
                    best[which, name] = value
                else:
                    best[which, name] = min(value, best.get((which, name), value))
    print("numpy %s (new) / %s (old); best of %d rounds, us per call"
          % (best["new", "numpy"], best["old", "numpy"], args.rounds))
    for name in ("get_R_T", "cvt_points, 1 point", "cvt_points, 10^6 points"):
        new, old = best["new", name] * 1e6, best["old", name] * 1e6
        print(f"  {name:24s} new {new:10.2f}   old {old:10.2f}   new/old {new / old:5.2f}")


if __name__ == "__main__":
    sys.exit(main())
