"""What the installed numpy decides: the cosines and sines in the native
routes of get_R_T and cvt_points are numpy's own, so that they give the
procedure's bits on every numpy release, whatever its float64 sin and cos
run on (the C library's, or numpy's own SIMD code, as 1.22-1.24 have on
AVX-512 machines); and where numpy's trigonometry is no longer its own, the
procedure's calls are made."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import camera_api
from conftest import STAND_IN, TESTS, run_python
from transcribed import transcribed_R_T

# A C library stand-in, preloaded: cos and sin one ulp up when numpy calls
# them, the C library's own for every other caller (the module among them),
# and a count of numpy's calls. That gives numpy float64 trigonometry of its
# own on any machine.
SHIFTED_TRIGONOMETRY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <string.h>

static long calls;
long numpy_calls(void) { return calls; }

static int from_numpy(void* at) {
    Dl_info info;
    return dladdr(at, &info) && info.dli_fname && strstr(info.dli_fname, "_multiarray_umath");
}

#define SHIFTED(name)                                                      \
    double name(double x) {                                                \
        static double (*own)(double);                                      \
        if (!own) own = (double (*)(double))dlsym(RTLD_NEXT, #name);       \
        const double r = own(x);                                           \
        if (!from_numpy(__builtin_return_address(0))) return r;            \
        ++calls;                                                           \
        return nextafter(r, INFINITY);                                     \
    }
SHIFTED(cos)
SHIFTED(sin)
"""

# Under the stand-in: numpy's cos and sin must differ from the C library's,
# and get_R_T and cvt_points (native route: one call of numpy's cos and one
# of its sin on the three angles, so six elements) must give the
# procedure's bits. cvt_points of the unit vectors, with no translation and
# the identity for the hand-eye matrix, gives the rotation's columns
# exactly.
UNDER_SHIFTED = """
import ctypes, json, math, sys
import numpy as np
import camera_api
from transcribed import transcribed_R_T
shim = ctypes.CDLL(sys.argv[1])
shim.numpy_calls.restype = ctypes.c_long
angles = np.linspace(-720, 720, 97)
shifted = int(np.count_nonzero(np.cos(np.deg2rad(angles)) != [math.cos(math.radians(a)) for a in angles]))
rng = np.random.default_rng(24)
poses = np.column_stack([rng.uniform(-2000, 2000, (300, 3)), rng.uniform(-720, 720, (300, 3))]).tolist()
cam = camera_api.camera()
cam.set_eye_hand_matrix(np.eye(4))
differ, calls = [], set()
for pose in poses:
    before = shim.numpy_calls()
    T = camera_api.get_R_T(*pose)
    between = shim.numpy_calls()
    columns = cam.cvt_points([0, 0, 0] + pose[3:], np.eye(3), 0)
    calls.add((between - before, shim.numpy_calls() - between))
    if not np.array_equal(T, transcribed_R_T(*pose)):
        differ.append(["get_R_T", pose])
    if not np.array_equal(columns, transcribed_R_T(0, 0, 0, *pose[3:])[:3, :3].T):
        differ.append(["cvt_points", pose])
print(json.dumps({"shifted": shifted, "differ": differ[:5], "calls": sorted(calls)}))
"""


@pytest.fixture(scope="module")
def shifted_trigonometry(tmp_path_factory):
    """The stand-in built with the machine's C compiler; skips where there is
    none or no dynamic linker to preload it with."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler and a Linux dynamic linker to preload a C library stand-in")
    folder = tmp_path_factory.mktemp("shifted")
    (folder / "shifted.c").write_text(SHIFTED_TRIGONOMETRY)
    library = folder / "shifted.so"
    proc = subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(folder / "shifted.c"), "-o", str(library),
                           "-ldl", "-lm"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return library


def test_native_routes_take_numpys_own_cosines_and_sines(shifted_trigonometry):
    proc = run_python(["-c", UNDER_SHIFTED, str(shifted_trigonometry)],
                      path=(STAND_IN, TESTS),
                      # After what is preloaded already: the sanitizers'
                      # runtime, in CI's sanitizer stage, must come first.
                      env={"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                                 str(shifted_trigonometry)]))})
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout)
    assert seen["differ"] == []
    # Where numpy's float64 cos and sin call the C library, the stand-in
    # shifted them, and the routes called them once each on the three
    # angles; where they are numpy's own SIMD code they differ from the C
    # library's already and the stand-in sees no call.
    if seen["calls"] != [[0, 0]]:
        assert seen["shifted"] > 0 and seen["calls"] == [[6, 6]]


class Counting:
    """A stand-in for one of numpy's functions that records its calls."""

    def __init__(self, name, seen):
        self.fn, self.name, self.seen = getattr(np, name), name, seen

    def __call__(self, value):
        self.seen.append((self.name, float(value)))
        return self.fn(value)


@pytest.mark.parametrize("name", ["deg2rad", "cos", "sin"])
@pytest.mark.parametrize("call", [
    lambda cam, pose: camera_api.get_R_T(*pose),
    lambda cam, pose: cam.cvt_points(pose, np.eye(3), 0),
], ids=["get_R_T", "cvt_points"])
def test_rebound_numpy_trigonometry_gets_the_procedures_calls(cam, monkeypatch, name, call):
    pose = [1.5, -2.0, 3.0, 12.5, -33.0, 147.0]
    seen = []
    monkeypatch.setattr(np, name, Counting(name, seen))
    transcribed_R_T(*pose)
    expected, seen[:] = list(seen), []
    call(cam, pose)
    assert seen == expected and len(expected) == (3 if name == "deg2rad" else 6)

