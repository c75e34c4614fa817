import gc
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest
from scipy.spatial.transform import Rotation


def under_wine():
    """Whether this is a Windows interpreter running under Wine."""
    if sys.platform != "win32":
        return False
    import ctypes
    try:
        return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")
    except OSError:
        return False


if under_wine():
    # Under Wine, on a loaded machine, CreateProcess now and then fails with
    # ERROR_INTERNAL_ERROR (seen in CI, launching the kernel driver). It gives
    # back no process, and the handles meant for the child are still the
    # parent's, so the launch is tried again: a child that did write before it
    # died leaves its lines in the pipe, and the test sees them twice. Any
    # other error, or the same one four times over, is raised as it stands.
    import _winapi

    _wine_create_process = _winapi.CreateProcess

    def _create_process_past_wine_loader_failures(*args):
        for attempt in range(4):
            try:
                return _wine_create_process(*args)
            except OSError as error:
                if getattr(error, "winerror", None) != 1359 or attempt == 3:
                    raise
                time.sleep(0.25 * (attempt + 1))

    _winapi.CreateProcess = _create_process_past_wine_loader_failures


TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parent
STAND_IN = TESTS / "stand_in"
# Real PCD files written by other tools, for the table of foreign formats only:
# the folder that CAMERA_API_SAMPLES names. The tests of them skip without it,
# or fail when CAMERA_API_REQUIRE_SAMPLES is 1 (CI, which has the samples).
SAMPLES_VARIABLE = "CAMERA_API_SAMPLES"
REQUIRE_SAMPLES_VARIABLE = "CAMERA_API_REQUIRE_SAMPLES"
SAMPLES = Path(os.environ[SAMPLES_VARIABLE]) if os.environ.get(SAMPLES_VARIABLE) else None


def sample_names():
    """The names of the sample PCD files, sorted; none without the folder."""
    return sorted(p.name for p in SAMPLES.glob("*.pcd")) if SAMPLES is not None else []

# The launcher and the simulated device: installed with the module, or taken
# from the checkout.
if importlib.util.find_spec("camera_api_tools") is None:
    sys.path.insert(0, str(TESTS.parent / "python"))
import camera_api_tools  # noqa: E402

TOOLS_PARENT = Path(camera_api_tools.__file__).resolve().parents[1]

# The module binds the capture library at import: the recording stand-in must
# be importable first.
sys.path.insert(0, str(STAND_IN))

import camera_api  # noqa: E402
from sources import VarnoqShoot as library_module  # noqa: E402


# The module's default hand-eye matrix (camera to tool, mm), and a robot
# pose with no special angle (mm, degrees).
DEFAULT_MATRIX = [[-0.54, 0.46, 0.7, -267.83], [0.56, 0.82, -0.11, -104.9],
                  [-0.63, 0.34, -0.7, 220.57], [0.0, 0.0, 0.0, 1.0]]
POSE = [350.5, -120.25, 610.0, 12.5, -33.0, 147.0]


def reference_conversion(pose, hand_eye, points, extra=0):
    """p' = R Rh p + R th + t, then Z + extra; rotation from scipy, nothing
    from the module."""
    R = Rotation.from_euler("xyz", pose[3:6], degrees=True).as_matrix()
    t = np.asarray(pose[:3], dtype=float)
    H = np.asarray(hand_eye, dtype=float)
    p = np.asarray(points, dtype=float)
    out = (R @ H[:3, :3] @ p.T).T + R @ H[:3, 3] + t
    out[:, 2] += extra
    return out


@pytest.fixture
def library():
    """The recording capture library, emptied, bound as the module's `ry`."""
    library_module.reset()
    saved = camera_api.ry
    camera_api.ry = library_module
    yield library_module
    camera_api.ry = saved
    library_module.reset()


@pytest.fixture
def cam(library):
    """A camera on the recording library, with the construction's call forgotten."""
    c = camera_api.camera()
    library.reset()
    return c


@pytest.fixture
def system_temp(tmp_path_factory, monkeypatch):
    """A system temporary folder of the test's own, beside its tmp_path:
    what other processes leave in the real one is no concern of the test,
    nor the test's sweep of stale files any concern of theirs."""
    folder = tmp_path_factory.mktemp("system temp")
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def samples():
    """The folder of sample PCD files written by other tools."""
    if SAMPLES is None or not SAMPLES.is_dir() or not any(SAMPLES.glob("*.pcd")):
        where = ("%s is not set" % SAMPLES_VARIABLE if SAMPLES is None
                 else "no sample PCD files in %s" % SAMPLES)
        reason = ("%s: these are PCD files written by other tools (point-cloud libraries, "
                  "scanners' own software); set %s to a folder of them" % (where, SAMPLES_VARIABLE))
        if os.environ.get(REQUIRE_SAMPLES_VARIABLE) == "1":
            pytest.fail("%s (%s=1 makes this an error)" % (reason, REQUIRE_SAMPLES_VARIABLE), pytrace=False)
        pytest.skip(reason)
    return SAMPLES


def write_cloud(path, count=50, *, colours=False, normals=False, nan_rows=(), seed=0, **options):
    """Writes a small camera-frame cloud (mm, 300-900 mm in front) with Open3D's
    PCD writer and returns its points as the file holds them (float32 values,
    NaN rows included). `options` go to write_point_cloud."""
    rng = np.random.default_rng(seed)
    points = rng.uniform([-200.0, -150.0, 300.0], [200.0, 150.0, 900.0], size=(count, 3))
    points[list(nan_rows)] = np.nan
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    if colours:
        cloud.colors = o3d.utility.Vector3dVector(rng.integers(0, 256, size=(count, 3)) / 255.0)
    if normals:
        n = rng.normal(size=(count, 3))
        cloud.normals = o3d.utility.Vector3dVector(n / np.linalg.norm(n, axis=1, keepdims=True))
    assert o3d.io.write_point_cloud(os.fspath(path), cloud, **options)
    return points.astype(np.float32).astype(np.float64)


def pcd_file(fields, rows, data="binary", *, types=None, sizes=None, end="\n", trailing=b"", grid=None):
    """A PCD file of the given fields (names) and rows (tuples of values,
    packed by the numpy type of each field: types as struct letters), in one
    row or on a grid (width, height)."""
    types = types or ["f"] * len(fields)
    dtype = np.dtype([(name, "<" + t) for name, t in zip(fields, types)])
    array = np.array([tuple(r) for r in rows], dtype=dtype)
    letters = {"f": "F", "d": "F", "i": "I", "I": "U", "h": "I", "H": "U", "b": "I", "B": "U"}
    width, height = grid or (len(rows), 1)
    lines = ["VERSION .7", "FIELDS " + " ".join(fields),
             "SIZE " + " ".join(str(sizes[k] if sizes else dtype[k].itemsize) for k in range(len(fields))),
             "TYPE " + " ".join(letters[t] for t in types), "COUNT " + " ".join("1" for _ in fields),
             "WIDTH %d" % width, "HEIGHT %d" % height, "VIEWPOINT 0 0 0 1 0 0 0",
             "POINTS %d" % len(rows),
             "DATA " + data]
    head = end.join(lines).encode() + end.encode()
    if data == "ascii":
        body = "".join(" ".join(repr(v) if isinstance(v, float) else str(v) for v in r) + "\n"
                       for r in rows).encode()
    else:
        body = array.tobytes()
    return head + body + trailing


def rgb_float(packed):
    return struct.unpack("<f", struct.pack("<I", packed))[0]


# How much of the written file a faulty writer leaves: the real writer on a
# full disk stops anywhere, and reports success. A third value: how many of
# the cloud's last points it leaves out of a file that is whole.
WRITER_FAULTS = {
    "reports failure": None,
    "cut short": ({}, lambda size: size // 2),
    "cut by a byte": ({}, lambda size: size - 1),
    "ascii, last row cut": ({"write_ascii": True}, lambda size: size - 8),
    "compressed, cut short": ({"compressed": True}, lambda size: size - 100),
    "one point fewer": ({}, lambda size: size, 1),
}


def fake_writer(kind):
    """A PCD writer that fails the way the real one can: reporting failure, or
    reporting success for a file cut short or of fewer points."""
    def write_point_cloud(name, cloud):
        if WRITER_FAULTS[kind] is None:
            return False
        options, keep, *left_out = WRITER_FAULTS[kind]
        if left_out:
            cloud = cloud.select_by_index(list(range(len(cloud.points) - left_out[0])))
        assert o3d.io.write_point_cloud(name, cloud, **options)
        with open(name, "r+b") as f:
            f.truncate(keep(os.path.getsize(name)))
        return True
    return write_point_cloud


@pytest.fixture
def capture(library, tmp_path):
    """Writes a small cloud into tmp_path (write_cloud's keywords) and has the
    library return that file; gives the file's path."""
    def make(name="capture.pcd", **cloud):
        target = tmp_path / name
        write_cloud(target, **cloud)
        library.next_file = str(target)
        return target
    return make


class Forward:
    """Stands in for a module: every attribute read is forwarded to `target`
    except the names given as overrides, and appended to `seen` when a list
    is given."""

    def __init__(self, target, seen=None, **overrides):
        self.__dict__.update(_target=target, _seen=seen, _overrides=overrides)

    def __getattr__(self, name):
        if self._seen is not None:
            self._seen.append(name)
        if name in self._overrides:
            return self._overrides[name]
        return getattr(self._target, name)


@pytest.fixture(params=["native", "open3d"])
def both_routes(request, monkeypatch):
    """Runs a test once as it comes (PCD captures the native reader takes
    whole are read and written without Open3D's reader and writer) and once
    with the module's `o3d` rebound to a forwarding object, which sends every
    capture through Open3D; gives the route's name."""
    if request.param == "open3d":
        monkeypatch.setattr(camera_api, "o3d", Forward(o3d))
    return request.param


@pytest.fixture(params=["native", "reference"])
def both_paths(request, monkeypatch):
    """Runs a test once as it comes (plain inputs take the native path) and
    once with the module's `np` rebound to a forwarding object, which sends
    every call down the reference path; gives the path's name."""
    if request.param == "reference":
        monkeypatch.setattr(camera_api, "np", Forward(np))
    return request.param


@pytest.fixture
def np_seen(monkeypatch):
    """The names the module reads from its `np`, which forwards to numpy."""
    seen = []
    monkeypatch.setattr(camera_api, "np", Forward(np, seen))
    return seen


@pytest.fixture
def sources_package(tmp_path):
    """Writes a package `sources` under tmp_path from {module name: source}
    ("__init__" is the package itself); gives the folder to put on the path."""
    def make(**modules):
        package = tmp_path / "sources"
        package.mkdir()
        modules.setdefault("__init__", "")
        for name, source in modules.items():
            (package / (name + ".py")).write_text(source)
        return tmp_path
    return make


def run_python(args, *, env=None, cwd=None, path=(STAND_IN,), prefix=(), python=sys.executable):
    """Runs this Python (or the program `python`) in a fresh process with
    `args` (a str is code for -c), `path` first on sys.path and then
    camera_api_tools, no simulator settings or PYTHONPATH inherited, behind
    the command `prefix` if given; returns the completed process (text
    output)."""
    if isinstance(args, str):
        args = ["-c", args]
    full_env = {k: v for k, v in os.environ.items()
                if k != "PYTHONPATH" and not k.startswith("CAMERA_API_SIM_")}
    full_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in (*path, TOOLS_PARENT))
    full_env.update(env or {})
    return subprocess.run([*prefix, python, *args], env=full_env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)


SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]


def own_compile_options():
    """{source: options} that CMakeLists.txt gives single sources for GCC and
    Clang (the else() of its if(MSVC)), so that a driver builds them as the
    module does."""
    text = (ROOT / "CMakeLists.txt").read_text()
    other = text.split("if(MSVC)", 1)[1].split("else()", 1)[1].split("endif()", 1)[0]
    pattern = r'set_source_files_properties\(\s*(\S+)\s+PROPERTIES\s+COMPILE_OPTIONS\s+"([^"]*)"\s*\)'
    return {str(ROOT / m.group(1)): m.group(2).split(";") for m in re.finditer(pattern, other)}


# A folder of the native drivers built beforehand, NAME or NAME.exe: where
# the tests' machine has no compiler for them, as on Windows, where CI's run
# cross-compiles them with the module's own toolchain (.ci/windows/drivers.py).
NATIVE_DRIVERS_VARIABLE = "CAMERA_API_NATIVE_DRIVERS"


def compile_driver(folder, name, sources):
    """Builds the test driver `name` in folder from C++ sources with the
    machine's compiler, with AddressSanitizer and UndefinedBehaviorSanitizer
    where it has them; skips without a compiler. Sources that CMakeLists.txt
    gives options of their own are compiled apart with them. Gives the
    program, or the one built beforehand in the folder that
    CAMERA_API_NATIVE_DRIVERS names."""
    prebuilt = os.environ.get(NATIVE_DRIVERS_VARIABLE)
    if prebuilt:
        found = [p for p in (Path(prebuilt) / name, Path(prebuilt) / (name + ".exe")) if p.is_file()]
        if not found:
            pytest.fail("%s=%s holds no driver %s" % (NATIVE_DRIVERS_VARIABLE, prebuilt, name),
                        pytrace=False)
        return found[0]
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not compiler:
        pytest.skip("no C++ compiler")
    exe = folder / name
    own = own_compile_options()
    common = ["-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src")]

    def build(extra, check):
        inputs = []
        for source in sources:
            if source not in own:
                inputs.append(source)
                continue
            obj = str(folder / (Path(source).stem + ".o"))
            command = [compiler, *extra, *common, *own[source], "-c", source, "-o", obj]
            if subprocess.run(command, capture_output=not check, check=check).returncode != 0:
                return False
            inputs.append(obj)
        command = [compiler, *extra, *common, *inputs, "-o", str(exe)]
        return subprocess.run(command, capture_output=not check, check=check).returncode == 0

    if not build(SANITIZE, check=False):
        build([], check=True)  # no sanitizers here: plain build
    return exe


@pytest.fixture(scope="session")
def kernel_driver(tmp_path_factory):
    """The kernel driver (tests/native/kernels.cpp on src/kernels/ and
    src/formats/, the two layers without Python), built once for the session."""
    sources = sorted(str(p) for layer in ("kernels", "formats")
                     for p in (ROOT / "src" / layer).glob("*.cpp"))
    return compile_driver(tmp_path_factory.mktemp("native"), "kernels",
                          [str(TESTS / "native" / "kernels.cpp"), *sources])


# A leak of even the smallest object once a round (16 bytes) grows traced
# memory by this much per round, in every window.
LEAK_BYTES_PER_ROUND = 16


def assert_no_leaks(round_, watched, *, warmup, window):
    """Runs round_() `warmup` times, then over two windows of `window` rounds
    each, and asserts that the reference counts of the watched objects did not
    change and that traced memory did not grow by a small object per round in
    both windows. A cache that fills or an allocator that grows once shows in
    one window only; a leak of any object in every round shows in both."""
    for _ in range(warmup):
        round_()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    growth = []
    tracemalloc.start()
    try:
        for _ in range(2):
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(window):
                round_()
            gc.collect()
            growth.append((tracemalloc.get_traced_memory()[0] - start) / window)
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert min(growth) < LEAK_BYTES_PER_ROUND, \
        "traced memory grew by %.1f and then %.1f bytes a round" % tuple(growth)
