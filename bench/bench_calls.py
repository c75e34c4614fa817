"""Call overhead of the module's functions against the same code written in
Python, in one run: the argument binding (by position and by keyword) and the
bodies that make numpy calls.

    python bench/bench_calls.py [--number N]
"""
import argparse
import sys
import textwrap
import tempfile
import timeit
from pathlib import Path

import numpy as np


# The documented procedures in plain numpy, from the tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from transcribed import transcribed_R_T, transcribed_RGB  # noqa: E402


class PythonCamera:
    def set_eye_hand_matrix(self, matrix):
        self.eye_hand_matrix = matrix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--number", type=int, default=200_000)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        pkg = Path(folder) / "sources"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        (pkg / "VarnoqShoot.py").write_text(textwrap.dedent("""
            def init_device(): pass
            def set_config(): pass
        """))
        sys.path.insert(0, folder)
        import camera_api

    ref_R_T, ref_RGB = transcribed_R_T, transcribed_RGB
    cam, ref_cam = camera_api.camera(), PythonCamera()
    m = np.eye(4)
    cases = [
        ("method, by position", lambda: cam.set_eye_hand_matrix(m),
         lambda: ref_cam.set_eye_hand_matrix(m), 1),
        ("method, by keyword", lambda: cam.set_eye_hand_matrix(matrix=m),
         lambda: ref_cam.set_eye_hand_matrix(matrix=m), 1),
        ("get_RGB(255)", lambda: camera_api.get_RGB(255), lambda: ref_RGB(255), 10),
        ("get_R_T(pose)", lambda: camera_api.get_R_T(1, 2, 3, 10, 20, 30),
         lambda: ref_R_T(1, 2, 3, 10, 20, 30), 50),
    ]
    print(f"{sys.version.split()[0]}, numpy {np.__version__}; best of 5, ns per call")
    for name, ours, theirs, slow in cases:
        n = max(1, args.number // slow)
        t_ours = min(timeit.repeat(ours, number=n, repeat=5)) / n * 1e9
        t_theirs = min(timeit.repeat(theirs, number=n, repeat=5)) / n * 1e9
        print(f"  {name:22s} module {t_ours:9.0f}   Python {t_theirs:9.0f}   "
              f"module / Python {t_ours / t_theirs:.2f}")


if __name__ == "__main__":
    main()
