"""The point transform's stores through the caches against past them.

    python bench/bench_streaming.py [--sizes 1e5,1e6,1e7]

Builds bench/streaming.cpp on the kernels (src/kernels/) with the machine's
C++ compiler, as the module's build compiles them, and prints, for each
size, the transform of float64 rows into memory already faulted in, with
its results stored through the caches and past them (best of several runs),
then the copy of the results that follows (what Open3D's Vector3dVector
does with cvt_points' result), after each. The module streams where the
result is larger than the last-level cache.
"""
import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1e5,1e6,3e6,1e7", help="points, comma-separated")
    args = ap.parse_args()
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not compiler:
        sys.exit("no C++ compiler")
    src = ROOT / "src"
    with tempfile.TemporaryDirectory() as folder:
        common = ["-std=c++17", "-O2", "-I", str(src)]
        objects = []
        for source, own in ((src / "kernels" / "points_avx2.cpp", ["-mavx2", "-ffp-contract=off"]),
                            (src / "kernels" / "cpu.cpp", ["-mxsave"]),
                            (src / "kernels" / "points.cpp", []),
                            (ROOT / "bench" / "streaming.cpp", [])):
            obj = str(Path(folder) / (source.stem + ".o"))
            subprocess.run([compiler, *common, *own, "-c", str(source), "-o", obj], check=True)
            objects.append(obj)
        exe = str(Path(folder) / "streaming")
        subprocess.run([compiler, *objects, "-o", exe], check=True)
        subprocess.run([exe, *args.sizes.split(",")], check=True)


if __name__ == "__main__":
    main()
