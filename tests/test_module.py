"""Loading the module: globals, loading once for the life of an interpreter,
load failures and retries, the second-interpreter refusal and its end with the
interpreter that claimed the module, an embedding host that initializes Python
again, and the start-up run as the main program. Each case runs in a fresh
interpreter."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest

import camera_api
from conftest import DEFAULT_MATRIX, STAND_IN, run_python


def run_ok(code, **kwargs):
    proc = run_python(textwrap.dedent(code), **kwargs)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_ordinary_import_binds_the_globals_in_order_and_runs_nothing():
    out = run_ok(
        """
        import json, numpy, open3d
        import camera_api as m
        from sources import VarnoqShoot
        own = [k for k in vars(m) if not k.startswith("__")]
        print(json.dumps({
            "own": own,
            "np": m.np is numpy, "o3d": m.o3d is open3d, "ry": m.ry is VarnoqShoot,
            "calls": VarnoqShoot.calls,
            "camera_is_class": isinstance(m.camera, type),
            "doc": m.__doc__, "class_doc": m.camera.__doc__,
            "builtins": m.__builtins__ is __import__("builtins"),
            "dunders": sorted(k for k in ("__name__", "__doc__", "__spec__", "__loader__",
                                          "__file__", "__package__", "__builtins__") if hasattr(m, k)),
        }))
        """
    )
    r = json.loads(out)
    assert r["own"] == ["np", "o3d", "ry", "get_R_T", "get_RGB", "camera"]
    assert r["np"] and r["o3d"] and r["ry"]
    assert r["calls"] == []
    assert r["camera_is_class"]
    assert r["doc"] is None and r["class_doc"] is None
    assert r["builtins"]
    assert len(r["dunders"]) == 7


def test_reimport_removal_and_reload_give_the_same_object_and_keep_rebound_globals():
    out = run_ok(
        """
        import importlib, sys
        import camera_api as first
        first.np = "rebound"
        del sys.modules["camera_api"]
        import camera_api as second
        third = importlib.reload(second)
        fourth = importlib.import_module("camera_api")
        print(first is second is third is fourth, second.np, "points" in vars(second))
        """
    )
    assert out.split() == ["True", "rebound", "False"]


# A finder that makes the named package look absent until it is removed.
BLOCK = """
import sys
class Block:
    def __init__(self, name): self.name = name
    def find_spec(self, name, path=None, target=None):
        if name == self.name or name.startswith(self.name + "."):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
"""


@pytest.mark.parametrize("missing, imported_before", [("numpy", []), ("open3d", ["numpy"])])
def test_missing_package_fails_the_load_and_a_later_import_starts_again(missing, imported_before):
    out = run_ok(
        BLOCK
        + f"""
blocker = Block({missing!r})
sys.meta_path.insert(0, blocker)
try:
    import camera_api
except ModuleNotFoundError as e:
    print("failed", e.name, "camera_api" in sys.modules,
          [p for p in ("numpy", "open3d") if p in sys.modules])
sys.meta_path.remove(blocker)
import camera_api
print("loaded", camera_api.np.__name__, camera_api.o3d.__name__, type(camera_api.camera).__name__)
"""
    )
    failed, loaded = out.splitlines()
    assert failed == f"failed {missing} False {imported_before}"
    assert loaded == "loaded numpy open3d type"


def test_library_package_without_the_library_fails_and_a_later_import_retries(sources_package):
    # A `sources` package with neither the attribute nor the submodule.
    folder = sources_package()
    out = run_ok(
        """
        import sys, types
        try:
            import camera_api
        except ImportError as e:
            print(type(e).__name__, "|", e)
        import sources
        lib = types.SimpleNamespace(init_device=lambda: None)
        sources.VarnoqShoot = lib        # now an attribute of the package
        import camera_api
        print(camera_api.ry is lib)
        """,
        path=(folder,),
    )
    assert out.splitlines() == ["ImportError | cannot import name VarnoqShoot", "True"]


def test_a_failure_in_the_library_package_passes_out_unchanged(sources_package):
    folder = sources_package(VarnoqShoot="raise OSError('device driver missing')\n")
    out = run_ok(
        """
        try:
            import camera_api
        except OSError as e:
            print(type(e).__name__, e)
        """,
        path=(folder,),
    )
    assert out.strip() == "OSError device driver missing"


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="sub-interpreters run through _interpreters there")
def test_a_second_interpreter_is_refused():
    out = run_ok(
        """
        import _xxsubinterpreters as interpreters
        import camera_api
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import camera_api")
        except Exception as e:
            print(type(e).__name__, "|", e)
        else:
            print("no error")
        # the first interpreter keeps its module
        import camera_api as again
        print(again is camera_api)
        """
    )
    first, second = out.splitlines()
    assert "ImportError" in first
    assert ("Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in first
    assert second == "True"


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="sub-interpreters run through _interpreters there")
def test_once_the_claiming_interpreter_ends_another_may_load_the_module():
    # A sub-interpreter claims the module and fails its load (numpy looks
    # absent there); while it lives the main interpreter is refused, and once
    # it is gone the main interpreter loads the module afresh.
    sub = BLOCK + """
sys.meta_path.insert(0, Block("numpy"))
try:
    import camera_api
except ModuleNotFoundError as e:
    print("sub", e.name, "camera_api" in sys.modules)
"""
    out = run_ok(
        f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, {sub!r})
        try:
            import camera_api
        except ImportError as e:
            print("refused |", e)
        interpreters.destroy(interp)
        import numpy, camera_api
        print("loaded", camera_api.np is numpy, camera_api.get_R_T(1, 2, 3, 0, 0, 0)[:3, 3].tolist())
        """
    )
    assert out.splitlines() == [
        "sub numpy False",
        "refused | Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "loaded True [1.0, 2.0, 3.0]",
    ]


def embedding_host(folder, linkage):
    """Builds tests/native/reinitialise.c with the machine's C compiler against
    the running interpreter's headers and its shared or static libpython;
    skips where the compiler, the headers or that library are missing."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        pytest.skip("no C compiler to build an embedding host")
    config = sysconfig.get_config_var
    include = config("INCLUDEPY")
    if not include or not (Path(include) / "Python.h").is_file():
        pytest.skip("no Python.h for this interpreter")
    if linkage == "shared" and not config("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter is built without a shared libpython")
    name = config("LDLIBRARY") if linkage == "shared" else config("LIBRARY")
    found = [Path(d) / name for d in (config("LIBDIR"), config("LIBPL")) if d and name]
    library = next((path for path in found if path.is_file()), None)
    if library is None:
        pytest.skip("no %s libpython (%s) for this interpreter" % (linkage, name))
    # The extension modules the host loads find the C API in the program.
    flags = [str(library)]
    # As the interpreter's own Makefile links it: the libraries of the
    # modules built into a static libpython (zlib, expat on Debian) first.
    for variable in ("MODLIBS", "LIBS", "SYSLIBS", "LINKFORSHARED"):
        flags += shlex.split(config(variable) or "")
    if linkage == "shared":
        flags.append("-Wl,-rpath," + str(library.parent))
    elif sys.platform.startswith("linux"):
        # A static libpython may be built without -fPIC (Debian's is), which
        # the compiler's default position-independent executable cannot take.
        flags.append("-no-pie")
    exe = folder / "reinitialise"
    source = Path(__file__).resolve().parent / "native" / "reinitialise.c"
    proc = subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include,
                           str(source), "-o", str(exe), *flags], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return exe


# The embedding host's rounds, one interpreter each.
FAILED_LOAD_ROUND = BLOCK + """
import json
sys.meta_path.insert(0, Block("numpy"))
try:
    import camera_api
except ModuleNotFoundError as e:
    print(json.dumps({"missing": e.name, "kept": "camera_api" in sys.modules}))
"""
FULL_LOAD_ROUND = """
import json
import numpy, open3d
import camera_api
from sources import VarnoqShoot
cam = camera_api.camera()
try:
    type(camera_api.get_R_T).__call__ = None
    immutable = False
except TypeError:
    immutable = True
print(json.dumps({
    "np": camera_api.np is numpy, "o3d": camera_api.o3d is open3d,
    "ry": camera_api.ry is VarnoqShoot, "calls": VarnoqShoot.calls, "immutable": immutable,
    "T": camera_api.get_R_T(1, 2, 3, 0, 0, 90).tolist(),
    "points": cam.cvt_points([1, 2, 3, 0, 0, 90], numpy.eye(3), 5).tolist(),
}))
"""
# numpy and open3d do not load again in the same process today: their own
# error is what an import of the module must give then.
LOAD_AGAIN_ROUND = """
import json, sys
def failure(name):
    try:
        __import__(name)
    except BaseException as e:
        return [type(e).__name__, str(e)]
dependency = failure("numpy") or failure("open3d")
try:
    import camera_api
except BaseException as e:
    module = [type(e).__name__, str(e)]
else:
    module = ["loaded", repr(camera_api.np)]
print(json.dumps({"dependency": dependency, "module": module, "kept": "camera_api" in sys.modules}))
"""


@pytest.mark.parametrize("linkage", ["shared", "static"])
def test_a_host_that_initializes_python_again_gets_the_module_loaded_afresh(tmp_path, cam, linkage):
    exe = embedding_host(tmp_path, linkage)

    def rounds(*programs):
        return run_python(list(programs), python=str(exe), cwd=tmp_path,
                          path=(STAND_IN, *(p for p in sys.path if p and os.path.isdir(p))),
                          env={"PYTHONHOME": os.pathsep.join([sys.base_prefix, sys.base_exec_prefix])})

    # Some numpy releases (1.21.0 and 1.24.4 among them) crash by themselves
    # when imported in a second interpreter of the process: the same host,
    # without the module, tells that limit of numpy from a fault of the
    # module's.
    bare = rounds("import numpy", "import numpy")
    if bare.returncode < 0:
        pytest.skip("numpy %s itself dies (signal %d) when a host initializes Python again and imports it"
                    % (np.__version__, -bare.returncode))
    proc = rounds(FAILED_LOAD_ROUND, FULL_LOAD_ROUND, LOAD_AGAIN_ROUND)
    assert proc.returncode == 0, proc.stderr
    failed, full, again = map(json.loads, proc.stdout.splitlines())

    # A load that failed in the first interpreter leaves nothing behind for
    # the second, which loads the module with its own numpy, open3d and
    # capture library, and works.
    assert failed == {"missing": "numpy", "kept": False}
    assert full.pop("np") and full.pop("o3d") and full.pop("ry") and full.pop("immutable")
    assert full.pop("calls") == [["init_device"]]
    assert np.array_equal(full.pop("T"), camera_api.get_R_T(1, 2, 3, 0, 0, 90))
    assert np.array_equal(full.pop("points"), cam.cvt_points([1, 2, 3, 0, 0, 90], np.eye(3), 5))
    assert full == {}

    # The third loads it again from scratch: never the second's module with
    # every global None.
    if again["dependency"]:
        assert again["module"] == again["dependency"] and not again["kept"]
    else:
        assert again["module"][0] == "loaded" and again["module"][1].startswith("<module 'numpy'")


def test_build_for_the_running_interpreter_does_not_warn():
    # A version warning would be turned into an error here and fail the import.
    proc = run_python("import camera_api", env={"PYTHONWARNINGS": "error::RuntimeWarning"})
    assert proc.returncode == 0, proc.stderr


# Runs the module as the main program through the launcher, with the
# recording library returning a small PCD file written in camera coordinates.
RUN_AS_MAIN = """
import json, sys
import numpy as np, open3d as o3d
from sources import VarnoqShoot
from camera_api_tools.cli import main
capture = {capture!r}
camera_points = np.array([[1.0, 2.0, 3.0], [-40.5, 25.25, 600.0], [100.0, -50.0, 900.0]])
cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(camera_points))
assert o3d.io.write_point_cloud(capture, cloud)
VarnoqShoot.next_file = capture
{before}
code = main(["run"])
module = sys.modules.get("camera_api")
result = {{"code": code, "calls": VarnoqShoot.calls, "loaded": module is not None}}
if code == 0:
    result.update({{
        "camera_type": type(module.camera).__name__,
        "camera_is_instance": not isinstance(module.camera, type),
        "points_type": type(module.points).__name__,
        "points": np.asarray(module.points.points).tolist(),
        "file": np.asarray(o3d.io.read_point_cloud(capture).points).tolist(),
        "camera_frame": np.asarray(cloud.points).tolist(),
    }})
print(json.dumps(result))
"""

STARTUP_CALLS = [["init_device"], ["init_device"], ["set_config"], ["get_pcd_file", "c:\\aaa.pcd"]]


def run_as_main(tmp_path, before=""):
    capture = str(tmp_path / "capture.pcd")
    proc = run_python(RUN_AS_MAIN.format(capture=capture, before=before), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    *printed, result = proc.stdout.splitlines()
    return capture, printed, proc.stderr, json.loads(result)


def test_start_up_run_as_main_program(tmp_path):
    capture, printed, _, r = run_as_main(tmp_path)
    assert r["code"] == 0 and r["loaded"]
    assert r["calls"] == STARTUP_CALLS
    assert r["camera_type"] == "camera" and r["camera_is_instance"]
    assert r["points_type"] == "PointCloud"
    # All-zero pose, external axis 0: every point is the start-up matrix
    # applied to the captured point (as the file held it, in float32).
    captured = np.asarray(r["camera_frame"], dtype=np.float32).astype(np.float64)
    H = np.array(DEFAULT_MATRIX)
    expected = (H[:3, :3] @ captured.T).T + H[:3, 3]
    np.testing.assert_allclose(r["points"], expected, rtol=0, atol=1e-9)
    np.testing.assert_allclose(r["file"], expected, rtol=1e-6, atol=1e-4)
    assert len(printed) == 1 and printed[0].startswith(capture + ": 3 points, 3 finite")
    assert not (tmp_path / "c:\\aaa.pcd").exists()


@pytest.mark.parametrize("failing, calls", [
    ("init_device", 1),
    ("set_config", 3),
    ("get_pcd_file", 4),
])
def test_start_up_failure_ends_the_load_with_that_error_and_effects_stay(tmp_path, failing, calls):
    before = "VarnoqShoot.fail[%r] = RuntimeError('projector overheated')" % failing
    _, printed, stderr, r = run_as_main(tmp_path, before)
    assert r["code"] == 1 and printed == []
    assert r["calls"] == STARTUP_CALLS[:calls]
    # The launcher says so in one line with the cause, and drops the module.
    assert stderr.startswith("camera-api: error: ") and stderr.count("\n") == 1
    assert stderr.rstrip().endswith("RuntimeError: projector overheated")
    assert not r["loaded"]
