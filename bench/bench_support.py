"""What the benchmarks share: the pose, a capture library that returns a
prepared file, a binary PCD capture, and timing taken in turn.

The benchmarks run as scripts (`python bench/NAME.py`), so this folder is
first on their path and `from bench_support import ...` finds this file.
"""
import sys
import textwrap
import timeit
from pathlib import Path

POSE = [350.5, -120.25, 610.0, 12.5, -33.0, 147.0]


def load_module(folder):
    """camera_api with a capture library that returns a fixed file name."""
    package = Path(folder) / "lib" / "sources"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    (package / "VarnoqShoot.py").write_text(textwrap.dedent("""
        file_name = None
        def init_device(): pass
        def set_config(): pass
        def get_pcd_file(path): return file_name
    """))
    sys.path.insert(0, str(package.parent))
    import camera_api
    from sources import VarnoqShoot
    return camera_api, VarnoqShoot


def capture_bytes(n, rng):
    """A binary PCD capture of n float32 points x y z, in one row."""
    xyz = rng.uniform(-500, 500, (n, 3)).astype("<f4")
    header = ("VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH %d\n"
              "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA binary\n" % (n, n))
    return header.encode() + xyz.tobytes()


def best_interleaved(fns, seconds=0.5, repeat=7):
    """Best time of one call of each of fns, in seconds: their timed batches
    taken in turn, so that whatever else the machine does falls on each
    alike."""
    numbers = []
    for fn in fns:
        fn()
        once = timeit.timeit(fn, number=1)
        numbers.append(max(1, int(seconds / repeat / max(once, 1e-9))))
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, number, t in zip(fns, numbers, times):
            t.append(timeit.timeit(fn, number=number) / number)
    return [min(t) for t in times]
