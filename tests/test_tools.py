"""Tests of camera_api_tools: the simulated capture device and the launcher."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

try:
    import camera_api_tools
except ImportError:  # plain checkout, package not installed
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import camera_api_tools
from camera_api_tools.cli import main
from camera_api_tools.simulated import PATH as SIM_PATH

try:
    import camera_api  # noqa: F401
    CAMERA_API_MISSING = None
except ImportError as exc:
    CAMERA_API_MISSING = "camera_api extension not importable (build/install it first): %s" % exc
needs_camera_api = pytest.mark.skipif(CAMERA_API_MISSING is not None,
                                      reason=CAMERA_API_MISSING or "")

SIM_VARS = ("CAMERA_API_SIM_WIDTH", "CAMERA_API_SIM_HEIGHT", "CAMERA_API_SIM_SEED",
            "CAMERA_API_SIM_DIR")
WIDTH, HEIGHT = 64, 48
SMALL = {"CAMERA_API_SIM_WIDTH": str(WIDTH), "CAMERA_API_SIM_HEIGHT": str(HEIGHT),
         "CAMERA_API_SIM_SEED": "7"}
# camera_api's start-up hand-eye matrix, mm: with the all-zero pose and external
# axis 0 it takes a camera-frame point straight to the robot-base frame.
HAND_EYE = np.array([[-0.54, 0.46, 0.7, -267.83],
                     [0.56, 0.82, -0.11, -104.9],
                     [-0.63, 0.34, -0.7, 220.57],
                     [0.0, 0.0, 0.0, 1.0]])
# The PCD holds float32: a few hundred mm rounds to ~3e-5 mm, and H mixes three.
FLOAT32_MM = 1e-3


@pytest.fixture
def sim_env(monkeypatch, tmp_path):
    """Empty cwd, small grid, no simulator settings inherited from the caller."""
    for var in SIM_VARS:
        monkeypatch.delenv(var, raising=False)
    for var, value in SMALL.items():
        monkeypatch.setenv(var, value)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _sources_modules():
    return [name for name in sys.modules if name == "sources" or name.startswith("sources.")]


@pytest.fixture
def fresh_sources(monkeypatch):
    """sys.path and the 'sources' modules are put back as they were afterwards."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    for name in _sources_modules():
        monkeypatch.delitem(sys.modules, name)
    yield
    for name in _sources_modules():
        del sys.modules[name]


@pytest.fixture
def device(fresh_sources, sim_env):
    """A freshly imported simulated device (module state starts unset)."""
    sys.path.insert(0, SIM_PATH)
    from sources import VarnoqShoot
    assert os.path.dirname(os.path.dirname(VarnoqShoot.__file__)) == SIM_PATH
    return VarnoqShoot


@pytest.fixture
def ready(device):
    assert device.init_device() is None
    assert device.set_config() is None
    return device


def read(name):
    """Points and colours as Open3D's reader gives them with default arguments."""
    cloud = o3d.io.read_point_cloud(os.fspath(name))
    return np.asarray(cloud.points), np.asarray(cloud.colors)


def capture(dev, name):
    assert dev.get_pcd_file(name) == name
    return read(name)


# --- simulated device: the capture ------------------------------------------

def test_capture_keeps_every_grid_point_with_whole_nan_rows(ready):
    points, colours = capture(ready, "grid.pcd")
    assert points.shape == colours.shape == (WIDTH * HEIGHT, 3)
    nan = np.isnan(points)
    assert nan.any(), "a capture always has unseen points"
    np.testing.assert_array_equal(nan.any(axis=1), nan.all(axis=1))
    assert nan.all(axis=1).mean() < 0.5, "most of the scene should be seen"


def test_points_lie_on_pixel_rays_in_row_major_order(ready):
    points, _ = capture(ready, "grid.pcd")
    grid = np.ma.masked_invalid(points.reshape(HEIGHT, WIDTH, 3))
    slope_x = grid[..., 0] / grid[..., 2]  # a function of the column only
    slope_y = grid[..., 1] / grid[..., 2]  # a function of the row only
    for slopes, along in ((slope_x, 0), (slope_y, 1)):
        spread = slopes.max(axis=along) - slopes.min(axis=along)
        assert spread.max() < 1e-5
        assert np.all(np.diff(slopes.mean(axis=along).compressed()) > 0)


def test_scene_is_in_front_of_camera_in_mm_with_colours(ready):
    points, colours = capture(ready, "scene.pcd")
    seen = np.isfinite(points).all(axis=1)
    z = points[seen, 2]
    assert z.min() >= 300.0 and z.max() <= 1000.0, "inside the working range, in mm"
    assert 600.0 <= np.median(z) <= 1000.0
    assert z.max() - z.min() > 50.0, "a tilted table with objects, not a flat wall"
    assert colours.min() >= 0.0 and colours.max() <= 1.0
    assert len(np.unique(colours[seen].round(2), axis=0)) > 10


def test_default_grid_is_640_by_480_with_shadow_gaps(ready, monkeypatch):
    monkeypatch.delenv("CAMERA_API_SIM_WIDTH")
    monkeypatch.delenv("CAMERA_API_SIM_HEIGHT")
    points, colours = capture(ready, "full.pcd")
    assert len(points) == len(colours) == 640 * 480
    # Beside the objects the projector casts shadows: in many rows a run of
    # unseen points between seen ones, wider than dropouts or grazing edges.
    wide_gaps = 0
    for row in np.isfinite(points[:, 2]).reshape(480, 640):
        wide_gaps += np.count_nonzero(np.diff(np.flatnonzero(row)) > 5)
    assert wide_gaps > 20


def test_seed_decides_the_bytes(ready, monkeypatch):
    ready.get_pcd_file("a.pcd")
    ready.get_pcd_file("b.pcd")
    monkeypatch.setenv("CAMERA_API_SIM_SEED", "8")
    ready.get_pcd_file("c.pcd")
    monkeypatch.setenv("CAMERA_API_SIM_SEED", "0")
    ready.get_pcd_file("zero.pcd")
    monkeypatch.delenv("CAMERA_API_SIM_SEED")
    ready.get_pcd_file("default.pcd")
    data = {name: Path(name + ".pcd").read_bytes() for name in ("a", "b", "c", "zero", "default")}
    assert data["a"] == data["b"]
    assert data["a"] != data["c"]
    assert data["zero"] == data["default"]


def test_other_seed_changes_depth_by_small_noise_only(ready, monkeypatch):
    first, _ = capture(ready, "first.pcd")
    monkeypatch.setenv("CAMERA_API_SIM_SEED", "8")
    second, _ = capture(ready, "second.pcd")
    both = np.isfinite(first).all(axis=1) & np.isfinite(second).all(axis=1)
    change = np.abs(first[both, 2] - second[both, 2])
    assert 0.01 < np.median(change) < 1.0, "sub-millimetre noise at this range"
    assert change.max() < 5.0


# --- simulated device: setup -------------------------------------------------

@pytest.mark.parametrize("calls, missing", [
    ((), ("init_device()", "set_config()")),
    (("init_device",), ("set_config()",)),
    (("set_config",), ("init_device()",)),
])
def test_capture_before_setup_names_the_missing_call(device, calls, missing):
    for call in calls:
        getattr(device, call)()
    with pytest.raises(RuntimeError) as info:
        device.get_pcd_file("x.pcd")
    message = str(info.value)
    for call in ("init_device()", "set_config()"):
        assert (call in message) == (call in missing)
    assert not os.path.exists("x.pcd")


def test_init_device_again_keeps_the_device_working(ready):
    ready.get_pcd_file("before.pcd")
    assert ready.init_device() is None
    assert ready.init_device() is None
    ready.get_pcd_file("after.pcd")
    assert Path("before.pcd").read_bytes() == Path("after.pcd").read_bytes()


# --- simulated device: paths and settings ------------------------------------

@pytest.mark.skipif(os.name == "nt", reason="Windows uses drive paths below a drive's root "
                                            "folder as given")
@pytest.mark.parametrize("path, into_dir, base", [
    ("c:\\aaa.pcd", False, "aaa.pcd"),
    ("D:\\captures\\run 1\\shot.pcd", True, "shot.pcd"),
])
def test_windows_drive_path_goes_by_base_name(ready, sim_env, monkeypatch, path, into_dir, base):
    work = sim_env / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    if into_dir:
        folder = sim_env / "captures"
        folder.mkdir()
        monkeypatch.setenv("CAMERA_API_SIM_DIR", str(folder))
        expected = os.path.join(str(folder), base)
    else:
        folder, expected = work, base
    assert ready.get_pcd_file(path) == expected
    assert sorted(p.name for p in folder.iterdir()) == [base]
    assert len(read(expected)[0]) == WIDTH * HEIGHT
    if into_dir:
        assert list(work.iterdir()) == []


@pytest.mark.parametrize("path, into_dir", [("c:\\aaa.pcd", False), ("C:/aaa.pcd", True)])
def test_windows_writes_drive_root_paths_under_the_sim_dir(ready, sim_env, monkeypatch, path,
                                                           into_dir):
    # A standard Windows user may not create files in a drive's root folder.
    monkeypatch.setattr(ready, "_WINDOWS", True)
    folder = sim_env
    if into_dir:
        folder = sim_env / "captures"
        folder.mkdir()
        monkeypatch.setenv("CAMERA_API_SIM_DIR", str(folder))
    expected = os.path.join(str(folder), "aaa.pcd") if into_dir else "aaa.pcd"
    assert ready.get_pcd_file(path) == expected
    assert len(read(folder / "aaa.pcd")[0]) == WIDTH * HEIGHT
    # Below the root are the user's own folders: used as given there.
    assert ready._output_name("D:\\captures\\shot.pcd") == "D:\\captures\\shot.pcd"


@pytest.mark.parametrize("make_path", [
    lambda root: root / "sub" / "as_pathlike.pcd",
    lambda root: str(root / "sub" / "absolute.pcd"),
    lambda root: os.path.join("sub", "relative.pcd"),
])
def test_other_paths_are_used_as_given(ready, sim_env, make_path):
    (sim_env / "sub").mkdir()
    path = make_path(sim_env)
    name = ready.get_pcd_file(path)
    assert isinstance(name, str) and name == os.fspath(path)
    assert len(read(sim_env / name)[0]) == WIDTH * HEIGHT


@pytest.mark.parametrize("path, env, error, match", [
    ("missing_dir/x.pcd", {}, OSError, "missing_dir"),
    ("capture.ply", {}, ValueError, r"\.pcd"),
    ("c:\\aaa.pcd", {"CAMERA_API_SIM_DIR": "no/such/folder"}, ValueError, "CAMERA_API_SIM_DIR"),
])
def test_unwritable_paths_raise(ready, monkeypatch, path, env, error, match):
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    with pytest.raises(error, match=match):
        ready.get_pcd_file(path)


@pytest.mark.parametrize("var, value", [
    ("CAMERA_API_SIM_WIDTH", "wide"),
    ("CAMERA_API_SIM_WIDTH", "0"),
    ("CAMERA_API_SIM_HEIGHT", "-4"),
    ("CAMERA_API_SIM_HEIGHT", "2.5"),
    ("CAMERA_API_SIM_SEED", "-1"),
    ("CAMERA_API_SIM_SEED", "x"),
])
def test_bad_setting_names_the_variable(ready, monkeypatch, var, value):
    monkeypatch.setenv(var, value)
    with pytest.raises(ValueError, match=var):
        ready.get_pcd_file("x.pcd")
    assert not os.path.exists("x.pcd")


# --- launcher ----------------------------------------------------------------

def run_python(args, cwd, env=None):
    """Run this Python with camera_api_tools importable, no inherited sim settings."""
    full_env = {k: v for k, v in os.environ.items() if k not in SIM_VARS}
    package_parent = os.path.dirname(os.path.dirname(camera_api_tools.__file__))
    full_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (package_parent, os.environ.get("PYTHONPATH")) if p)
    full_env.update(env or {})
    return subprocess.run([sys.executable] + list(args), cwd=str(cwd), env=full_env,
                          capture_output=True, text=True, timeout=300)


def assert_one_error_line(result, *fragments):
    assert result.returncode == 1, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("camera-api: error: "), result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


SUMMARY = re.compile(
    r"^(?P<file>\S+): (?P<n>\d+) points, (?P<finite>\d+) finite; base frame mm: "
    r"x \[(?P<x0>\S+), (?P<x1>\S+)\] y \[(?P<y0>\S+), (?P<y1>\S+)\] "
    r"z \[(?P<z0>\S+), (?P<z1>\S+)\]$")


@pytest.fixture
def expected_base(ready, sim_env):
    """Direct capture with the SMALL settings and the points H * p it should give."""
    camera_points, _ = capture(ready, str(sim_env / "direct.pcd"))
    base = camera_points @ HAND_EYE[:3, :3].T + HAND_EYE[:3, 3]
    return camera_points, base


@pytest.mark.parametrize("argv", [[], ["run", "--no-such-option"], ["shoot"]])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert "usage:" in capsys.readouterr().err


def test_run_without_capture_library_suggests_simulated(tmp_path):
    probe = run_python(["-c", "import importlib.util, sys; "
                              "sys.exit(importlib.util.find_spec('sources') is not None)"],
                       cwd=tmp_path)
    if probe.returncode != 0:
        pytest.skip("a capture library 'sources' is importable here")
    result = run_python(["-m", "camera_api_tools", "run"], cwd=tmp_path)
    assert_one_error_line(result, "sources", "--simulated")
    assert result.stdout == ""


def test_run_fails_when_camera_api_cannot_be_imported(fresh_sources, monkeypatch, sim_env,
                                                     capsys):
    monkeypatch.setitem(sys.modules, "camera_api", None)  # blocks the import
    assert main(["run", "--simulated"]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("camera-api: error: ") and "camera_api" in err
    assert list(sim_env.iterdir()) == []


@needs_camera_api
def test_run_simulated_writes_capture_and_summarises_base_frame(tmp_path, expected_base):
    camera_points, base = expected_base
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    result = run_python(["-m", "camera_api_tools", "run", "--simulated"], cwd=run_dir, env=SMALL)
    assert result.returncode == 0, result.stderr
    summary = SUMMARY.match(result.stdout.strip().splitlines()[-1])
    assert summary, result.stdout
    assert summary["file"] == "aaa.pcd"
    # camera_api writes the converted cloud back over the capture file.
    written, _ = read(run_dir / "aaa.pcd")
    assert written.shape == base.shape
    np.testing.assert_array_equal(np.isnan(written), np.isnan(camera_points))
    seen = np.isfinite(base).all(axis=1)
    np.testing.assert_allclose(written[seen], base[seen], rtol=0, atol=FLOAT32_MM)

    assert int(summary["n"]) == WIDTH * HEIGHT
    assert int(summary["finite"]) == seen.sum()
    low, high = base[seen].min(axis=0), base[seen].max(axis=0)
    reported = np.array([[float(summary[a + "0"]), float(summary[a + "1"])] for a in "xyz"])
    np.testing.assert_allclose(reported, np.column_stack([low, high]), atol=0.05 + FLOAT32_MM)


@needs_camera_api
def test_run_prints_names_the_console_cannot_encode_escaped(tmp_path):
    folder = tmp_path / "点云"
    folder.mkdir()
    result = run_python(["-m", "camera_api_tools", "run", "--simulated"], cwd=tmp_path,
                        env=dict(SMALL, CAMERA_API_SIM_DIR=str(folder), PYTHONIOENCODING="cp1252"))
    assert result.returncode == 0, result.stderr
    summary = SUMMARY.match(result.stdout.strip().splitlines()[-1])
    assert summary, result.stdout
    assert summary["file"] == os.path.join(str(tmp_path), "\\u70b9\\u4e91", "aaa.pcd")
    assert (folder / "aaa.pcd").is_file()


@needs_camera_api
def test_startup_leaves_camera_and_base_frame_points(tmp_path, expected_base):
    _, base = expected_base
    script = (
        "import sys, numpy\n"
        "from camera_api_tools.cli import main\n"
        "rc = main(['run', '--simulated'])\n"
        "module = sys.modules['camera_api']\n"
        "assert module.camera is not None\n"
        "numpy.save('points.npy', numpy.asarray(module.points.points))\n"
        "sys.exit(rc)\n")
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    result = run_python(["-c", script], cwd=run_dir, env=SMALL)
    assert result.returncode == 0, result.stderr
    points = np.load(str(run_dir / "points.npy"))
    assert points.shape == base.shape
    np.testing.assert_array_equal(np.isnan(points), np.isnan(base))
    seen = np.isfinite(base).all(axis=1)
    np.testing.assert_allclose(points[seen], base[seen], rtol=0, atol=FLOAT32_MM)


@needs_camera_api
def test_failed_capture_reports_cause_and_unloads_camera_api(tmp_path):
    script = (
        "import sys\n"
        "from camera_api_tools.cli import main\n"
        "rc = main(['run', '--simulated'])\n"
        "print('camera_api' in sys.modules)\n"
        "sys.exit(rc)\n")
    result = run_python(["-c", script], cwd=tmp_path, env={"CAMERA_API_SIM_WIDTH": "wide"})
    assert_one_error_line(result, "CAMERA_API_SIM_WIDTH")
    assert result.stdout.strip() == "False"
    assert not (tmp_path / "aaa.pcd").exists()
