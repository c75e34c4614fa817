"""Tests of camera_api_tools: the simulated capture device, its activation from a
script, the launcher and the pictures it draws."""
import argparse
import os
import re
import sys
import types
from importlib import metadata
from pathlib import Path

import matplotlib.image
import matplotlib.text
import numpy as np
import open3d as o3d
import pytest
from matplotlib import colormaps
from scipy.spatial import cKDTree

import camera_api
from camera_api_tools import picture
from camera_api_tools.cli import _parser, main
from camera_api_tools.simulated import PATH as SIM_PATH, activate
from conftest import DEFAULT_MATRIX, TESTS, TOOLS_PARENT, Forward, pcd_file, run_python

SIM_VARS = ("CAMERA_API_SIM_WIDTH", "CAMERA_API_SIM_HEIGHT", "CAMERA_API_SIM_SEED",
            "CAMERA_API_SIM_DIR")
WIDTH, HEIGHT = 64, 48
SMALL = {"CAMERA_API_SIM_WIDTH": str(WIDTH), "CAMERA_API_SIM_HEIGHT": str(HEIGHT),
         "CAMERA_API_SIM_SEED": "7"}
# camera_api's start-up hand-eye matrix, mm: with the all-zero pose and external
# axis 0 it takes a camera-frame point straight to the robot-base frame.
HAND_EYE = np.array(DEFAULT_MATRIX)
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
    activate()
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


def captured(dev, name):
    """A capture into `name`: the points and colours of the file written."""
    assert dev.get_pcd_file(name) == name
    return read(name)


# --- simulated device: the capture ------------------------------------------

def test_capture_keeps_every_grid_point_with_whole_nan_rows(ready):
    points, colours = captured(ready, "grid.pcd")
    assert points.shape == colours.shape == (WIDTH * HEIGHT, 3)
    nan = np.isnan(points)
    assert nan.any(), "a capture always has unseen points"
    np.testing.assert_array_equal(nan.any(axis=1), nan.all(axis=1))
    assert nan.all(axis=1).mean() < 0.5, "most of the scene should be seen"


def test_points_lie_on_pixel_rays_in_row_major_order(ready):
    points, _ = captured(ready, "grid.pcd")
    grid = np.ma.masked_invalid(points.reshape(HEIGHT, WIDTH, 3))
    slope_x = grid[..., 0] / grid[..., 2]  # a function of the column only
    slope_y = grid[..., 1] / grid[..., 2]  # a function of the row only
    for slopes, along in ((slope_x, 0), (slope_y, 1)):
        spread = slopes.max(axis=along) - slopes.min(axis=along)
        assert spread.max() < 1e-5
        assert np.all(np.diff(slopes.mean(axis=along).compressed()) > 0)


def test_scene_is_in_front_of_camera_in_mm_with_colours(ready):
    points, colours = captured(ready, "scene.pcd")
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
    points, colours = captured(ready, "full.pcd")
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
    first, _ = captured(ready, "first.pcd")
    monkeypatch.setenv("CAMERA_API_SIM_SEED", "8")
    second, _ = captured(ready, "second.pcd")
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


def open3d_pcd(points, colours, name):
    """The bytes of Open3D's binary PCD writer for the cloud (an ASCII name)."""
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    cloud.colors = o3d.utility.Vector3dVector(colours)
    assert o3d.io.write_point_cloud(str(name), cloud, write_ascii=False, compressed=False)
    return Path(name).read_bytes()


def test_capture_is_the_bytes_of_open3ds_writer(ready, sim_env):
    # The device writes through Python's io, the same bytes as Open3D's
    # writer gave for the capture's cloud.
    name = ready.get_pcd_file("capture.pcd")
    points, colours = ready._capture(WIDTH, HEIGHT, int(SMALL["CAMERA_API_SIM_SEED"]))
    assert Path(name).read_bytes() == open3d_pcd(points, colours, sim_env / "open3d.pcd")


# Channels at, just below and just above the halves between 8-bit steps
# (Open3D rounds halves up), the ends, and points with NaN, infinities,
# signed zeros and values float32 rounds.
_HALVES = (np.arange(256) + 0.5) / 255.0
PCD_CLOUDS = {
    "colour steps": np.concatenate([np.arange(256) / 255.0, _HALVES,
                                    np.nextafter(_HALVES, 0.0), np.nextafter(_HALVES, 1.0),
                                    [0.0, 1.0, 5e-324, 1 - 2 ** -53]]),
    "random colours": np.random.default_rng(2).random(3000),
}


@pytest.mark.parametrize("case", sorted(PCD_CLOUDS))
def test_pcd_bytes_match_open3ds_writer(ready, tmp_path, case):
    channels = PCD_CLOUDS[case]
    colours = np.column_stack([channels, channels[::-1], np.roll(channels, 7)])
    points = np.random.default_rng(4).normal(scale=600.0, size=colours.shape)
    points[:5] = [[np.nan] * 3, [np.inf, -np.inf, 0.0], [-0.0, 0.0, -0.0],
                  [1e-46, 3.4028235e38, -1e-40], [0.1, 1 / 3, 2 ** 24 + 1]]
    assert ready.pcd_bytes(points, colours) == open3d_pcd(points, colours, tmp_path / "o.pcd")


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
    ("missing_dir/x.pcd", {}, FileNotFoundError, "no folder 'missing_dir'"),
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


# --- activation from a script ------------------------------------------------

def test_activate_puts_the_simulator_first_once(fresh_sources):
    activate()
    activate()
    assert sys.path[0] == SIM_PATH and sys.path.count(SIM_PATH) == 1


@pytest.mark.parametrize("where", ["another folder", "a namespace package"])
def test_activate_refuses_a_different_sources_already_imported(fresh_sources, monkeypatch,
                                                               sim_env, capsys, where):
    other = types.ModuleType("sources")
    if where == "another folder":
        other.__file__ = str(sim_env / "sources" / "__init__.py")
    monkeypatch.setitem(sys.modules, "sources", other)
    path = list(sys.path)
    with pytest.raises(RuntimeError, match="a different capture library 'sources' is already "
                                           "imported") as info:
        activate()
    assert (str(sim_env) in str(info.value)) == (where == "another folder")
    assert sys.path == path
    # The launcher says the same in its one error line.
    assert main(["run", "--simulated"]) == 1
    assert_one_error_line(1, capsys.readouterr().err, "--simulated", "already imported")
    assert list(sim_env.iterdir()) == []


SCRIPT = TESTS / "typing" / "capture_script.py"


def test_readme_script_captures_checks_and_draws_in_front_of_a_real_library(tmp_path,
                                                                            sources_package):
    assert SCRIPT.read_text(encoding="utf-8") in (
        TESTS.parent / "README.md").read_text(encoding="utf-8"), \
        "the README shows this script"
    real = sources_package(VarnoqShoot="raise ImportError('the real library was imported')\n")
    result = run_python([str(SCRIPT)], cwd=tmp_path, env=SMALL, path=(real,))
    assert result.returncode == 0, result.stderr
    summary, centre = result.stdout.splitlines()
    assert summary.startswith("%d points, " % (WIDTH * HEIGHT))
    # The point it prints lies on the table the capture saw.
    centre = np.array(re.findall(r"-?\d+\.\d*", centre), dtype=float)
    points, _ = read(tmp_path / "capture.pcd")
    seen = points[np.isfinite(points).all(axis=1)]
    assert np.linalg.norm(seen - centre, axis=1).min() < 30.0
    assert picture_pixels(tmp_path / "capture.png").shape[:2] == picture.DEFAULT_SIZE[::-1]


# --- launcher ----------------------------------------------------------------

def assert_one_error_line(code, stderr, *fragments):
    assert code == 1, stderr
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("camera-api: error: "), stderr
    for fragment in fragments:
        assert fragment in lines[0]


SUMMARY = re.compile(
    r"^(?P<file>\S+): (?P<n>\d+) points, (?P<finite>\d+) finite; base frame mm: "
    r"x \[(?P<x0>\S+), (?P<x1>\S+)\] y \[(?P<y0>\S+), (?P<y1>\S+)\] "
    r"z \[(?P<z0>\S+), (?P<z1>\S+)\]$")


@pytest.fixture
def expected_base(ready, sim_env):
    """Direct capture with the SMALL settings and the points H * p it should give."""
    camera_points, _ = captured(ready, str(sim_env / "direct.pcd"))
    base = camera_points @ HAND_EYE[:3, :3].T + HAND_EYE[:3, 3]
    return camera_points, base


@pytest.mark.parametrize("argv", [
    [], ["run", "--no-such-option"], ["shoot"], ["show"],
    ["run", "--out", "captures"],             # --out is for the simulated device
    ["show", "x.pcd", "--size", "640"], ["show", "x.pcd", "--size", "8x8"],
])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert "usage:" in capsys.readouterr().err


def _parsers(parser):
    """The parser and, depth first, those of its subcommands."""
    yield parser
    for action in parser._actions:
        for sub in (getattr(action, "choices", None) or {}).values():
            if isinstance(sub, argparse.ArgumentParser):
                yield from _parsers(sub)


def _texts(parser):
    """The texts a parser's --help shows: its description, and each help line."""
    yield parser.description
    for action in parser._actions:
        if action.help and action.help != argparse.SUPPRESS:
            yield action.help
        for choice in getattr(action, "_choices_actions", ()):
            yield choice.help


def test_help_is_whole_sentences_in_plain_text(capsys):
    parsers = list(_parsers(_parser()))
    assert [p.prog for p in parsers] == [
        "camera-api", "camera-api run", "camera-api show", "camera-api hand-eye",
        "camera-api hand-eye check", "camera-api hand-eye verify",
        "camera-api hand-eye calibrate", "camera-api hand-eye simulate"]
    # The top level's own text names every command, and each action of hand-eye.
    for parser in parsers[:4:3]:
        named = [p.prog.split()[-1] for p in parsers
                 if p is not parser and p.prog.rsplit(" ", 1)[0] == parser.prog]
        assert named and all("'%s'" % name in parser.description for name in named), named
    for parser in parsers:
        with pytest.raises(SystemExit) as info:
            main([*parser.prog.split()[1:], "--help"])
        assert info.value.code == 0
        shown = " ".join(capsys.readouterr().out.split())
        for text in _texts(parser):
            text = " ".join(text.split())
            assert text[0].isupper() and text.endswith("."), (parser.prog, text)
            assert "``" not in text, (parser.prog, text)
            assert text in shown, (parser.prog, text)


def test_version_is_the_installed_distribution(capsys):
    with pytest.raises(SystemExit) as info:
        main(["--version"])
    assert info.value.code == 0
    assert capsys.readouterr().out == "camera-api %s\n" % metadata.version("camera_api")


def test_package_version_is_the_installed_one_or_the_checkouts(monkeypatch):
    import importlib

    import camera_api_tools

    installed = metadata.version("camera_api")
    assert camera_api_tools.__version__ == installed
    # Run from a checkout that is not installed: the checkout's own version,
    # which is the one pip installed from it (none where the tests run on an
    # installed package, away from its checkout).
    in_checkout = (TOOLS_PARENT.parent / "pyproject.toml").is_file()

    def not_installed(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", not_installed)
    try:
        importlib.reload(camera_api_tools)
        assert camera_api_tools.__version__ == (installed if in_checkout else "0+unknown")
    finally:
        monkeypatch.undo()
        importlib.reload(camera_api_tools)


def test_run_without_capture_library_suggests_simulated(tmp_path):
    probe = run_python("import importlib.util, sys; "
                       "sys.exit(importlib.util.find_spec('sources') is not None)",
                       cwd=tmp_path, path=())
    if probe.returncode != 0:
        pytest.skip("a capture library 'sources' is importable here")
    result = run_python(["-m", "camera_api_tools", "run"], cwd=tmp_path, path=())
    assert_one_error_line(result.returncode, result.stderr, "sources", "--simulated")
    assert result.stdout == ""


def test_run_fails_when_camera_api_cannot_be_imported(fresh_sources, monkeypatch, sim_env,
                                                     capsys):
    monkeypatch.setitem(sys.modules, "camera_api", None)  # blocks the import
    code = main(["run", "--simulated"])
    out, err = capsys.readouterr()
    assert out == ""
    assert_one_error_line(code, err, "camera_api")
    assert list(sim_env.iterdir()) == []


def picture_pixels(path):
    """The PNG's RGB pixels, rows from the top, values in [0, 1]."""
    with open(path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    return matplotlib.image.imread(str(path))[..., :3]


def assert_drawn(pixels):
    """Something is drawn in each half: many pixels off white, in many colours."""
    for half in np.array_split(pixels, 2, axis=1):
        drawn = half[(half < 0.95).any(axis=2)]
        assert len(drawn) > 0.03 * half.shape[0] * half.shape[1]
        assert len(np.unique((drawn * 255).round(), axis=0)) > 30


@pytest.mark.parametrize("options, folder, size", [
    ([], ".", None),
    (["--out", "captures/new", "--png", "view.png", "--size", "640x300"], "captures/new",
     (640, 300)),
], ids=["into the current folder", "into --out, with a picture"])
def test_run_simulated_writes_capture_and_summarises_base_frame(tmp_path, expected_base,
                                                                 options, folder, size):
    camera_points, base = expected_base
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    result = run_python(["-m", "camera_api_tools", "run", "--simulated", *options], cwd=run_dir,
                        env=SMALL, path=())
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    # The summary, and one line naming the picture when one is drawn.
    assert len(lines) == (2 if size else 1), result.stdout
    summary = SUMMARY.match(lines[-2 if size else -1])
    assert summary, result.stdout
    written_file = os.path.normpath(os.path.join(str(run_dir), folder, "aaa.pcd"))
    assert summary["file"] == written_file
    # camera_api writes the converted cloud back over the capture file.
    written, _ = read(written_file)
    assert written.shape == base.shape
    np.testing.assert_array_equal(np.isnan(written), np.isnan(camera_points))
    seen = np.isfinite(base).all(axis=1)
    np.testing.assert_allclose(written[seen], base[seen], rtol=0, atol=FLOAT32_MM)

    assert int(summary["n"]) == WIDTH * HEIGHT
    assert int(summary["finite"]) == seen.sum()
    low, high = base[seen].min(axis=0), base[seen].max(axis=0)
    reported = np.array([[float(summary[a + "0"]), float(summary[a + "1"])] for a in "xyz"])
    np.testing.assert_allclose(reported, np.column_stack([low, high]), atol=0.05 + FLOAT32_MM)

    if size is None:
        assert sorted(p.name for p in run_dir.iterdir()) == ["aaa.pcd"]
        return
    assert sorted(p.name for p in run_dir.iterdir()) == ["captures", "view.png"]
    assert lines[-1] == "picture: " + str(run_dir / "view.png")
    pixels = picture_pixels(run_dir / "view.png")
    assert pixels.shape == (size[1], size[0], 3)
    assert_drawn(pixels)


def test_run_prints_names_the_console_cannot_encode_escaped(tmp_path):
    folder = tmp_path / "点云"
    folder.mkdir()
    result = run_python(["-m", "camera_api_tools", "run", "--simulated"], cwd=tmp_path,
                        env=dict(SMALL, CAMERA_API_SIM_DIR=str(folder), PYTHONIOENCODING="cp1252"),
                        path=())
    assert result.returncode == 0, result.stderr
    summary = SUMMARY.match(result.stdout.strip().splitlines()[-1])
    assert summary, result.stdout
    # Joined by hand: os.path.join on Windows takes the escaped name's leading
    # backslash for the drive's root.
    assert summary["file"] == os.sep.join([str(tmp_path), "\\u70b9\\u4e91", "aaa.pcd"])
    assert (folder / "aaa.pcd").is_file()


def test_show_draws_a_pcd_file_beside_it(tmp_path, capsys):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(
        np.random.default_rng(3).uniform(-500.0, 500.0, size=(2000, 3))))
    assert o3d.io.write_point_cloud(str(tmp_path / "cloud.pcd"), cloud)
    assert main(["show", str(tmp_path / "cloud.pcd"), "--size", "500x250"]) == 0
    summary, line = capsys.readouterr().out.splitlines()
    assert summary == "%s: %s" % (tmp_path / "cloud.pcd", picture.summary(cloud.points))
    assert line == "picture: %s" % (tmp_path / "cloud.png")
    pixels = picture_pixels(tmp_path / "cloud.png")
    assert pixels.shape == (250, 500, 3)
    assert_drawn(pixels)


# At Debug, Open3D's reader says what it read of a PLY file (the checked
# reader hands PLY to it); what it says before the command is the user's.
LOUD_OPEN3D_THEN_MAIN = """
import sys
import open3d as o3d
from camera_api_tools.cli import main
o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Debug)
o3d.io.read_point_cloud(sys.argv[1])
print("before the command")
status = main(["show", sys.argv[1], "-o", sys.argv[2]])
print("after the command:", o3d.utility.get_verbosity_level())
sys.exit(status)
"""


def test_commands_silence_open3d_and_give_its_level_back(tmp_path):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(
        np.random.default_rng(5).uniform(-500.0, 500.0, size=(200, 3))))
    assert o3d.io.write_point_cloud(str(tmp_path / "cloud.ply"), cloud)
    result = run_python(["-c", LOUD_OPEN3D_THEN_MAIN, str(tmp_path / "cloud.ply"),
                         str(tmp_path / "cloud.png")])
    assert result.returncode == 0, result.stderr
    printed = result.stdout + result.stderr
    # The user's own read is heard: Debug is live in this process.
    assert "[Open3D DEBUG]" in result.stdout.split("before the command")[0], printed
    command = result.stdout.split("before the command", 1)[1]
    assert "[Open3D" not in command + result.stderr, printed
    assert command.splitlines()[-1] == "after the command: VerbosityLevel.Debug"


def test_get_pcd_file_leaves_open3d_as_the_user_set_it(cam, capture, monkeypatch, capfd):
    # Through Open3D's reader and writer, at the user's Debug: they speak.
    monkeypatch.setattr(camera_api, "o3d", Forward(o3d))
    capture("capture.pcd")
    level = o3d.utility.get_verbosity_level()
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Debug)
    try:
        cam.get_pcd_file("capture.pcd", [0.0] * 6)
        assert o3d.utility.get_verbosity_level() == o3d.utility.VerbosityLevel.Debug
    finally:
        o3d.utility.set_verbosity_level(level)
    assert "[Open3D DEBUG]" in capfd.readouterr().out


@pytest.mark.parametrize("content, fragments", [
    (None, ("no such file", "give the name of an existing .pcd file")),
    (b"not a point cloud\n", ("no points", "is it a PCD file")),
    ("folder", ("is a folder, not a point-cloud file", "give the name of a .pcd file in it")),
], ids=["missing", "unreadable", "a folder"])
def test_show_refuses_a_file_it_cannot_draw(tmp_path, capsys, content, fragments):
    name = tmp_path / "broken.pcd"
    if content == "folder":
        name.mkdir()
    elif content is not None:
        name.write_bytes(content)
    code = main(["show", str(name), "-o", str(tmp_path / "view.png")])
    assert_one_error_line(code, capsys.readouterr().err, str(name), *fragments)
    assert not (tmp_path / "view.png").exists()


# Files the module's read check reads itself or refuses: the launcher reads
# them through the same checked reader. In a child process, as Open3D's
# reader ends the process on the first.
CHECKED = {
    "some of the normals": (["x", "y", "z", "normal_x"], ["f"] * 4),
    "8-byte reals, which Open3D reads as zeros": (["x", "y", "z"], ["d"] * 3),
}


@pytest.mark.parametrize("case", sorted(CHECKED))
def test_show_reads_through_the_checked_reader(tmp_path, case):
    fields, types = CHECKED[case]
    points = np.random.default_rng(5).uniform(-500.0, 500.0, size=(200, 3)).astype(np.float32)
    name = tmp_path / "capture.pcd"
    name.write_bytes(pcd_file(fields, [(*p, 0.5)[:len(fields)] for p in points.tolist()], types=types))
    child = run_python(["-m", "camera_api_tools", "show", str(name), "-o", str(tmp_path / "view.png")])
    if "normals" in case:
        assert child.returncode == 0, (child.returncode, child.stderr)
        assert child.stdout.splitlines()[0] == "%s: %s" % (name, picture.summary(points.astype(np.float64)))
    else:
        assert_one_error_line(child.returncode, child.stderr, str(name), "no readable point cloud")
        assert not (tmp_path / "view.png").exists()


# --- pictures ----------------------------------------------------------------

# A pose that looks down on the simulated table from above, as in the README.
TABLE_POSE = [400.0, 150.0, 420.0, 0.0, 60.0, 90.0]


@pytest.fixture
def scene(ready, monkeypatch, sim_env):
    """A capture of the simulated scene through camera_api: base-frame points
    and colours, 160 x 120 points."""
    monkeypatch.setenv("CAMERA_API_SIM_WIDTH", "160")
    monkeypatch.setenv("CAMERA_API_SIM_HEIGHT", "120")
    monkeypatch.setattr(camera_api, "ry", ready)
    cam = camera_api.camera()
    cam.set_config()
    cloud = cam.get_pcd_file(str(sim_env / "scene.pcd"), TABLE_POSE)
    return np.asarray(cloud.points), np.asarray(cloud.colors)


def display_of_pixels(mask):
    """Display coordinates (x right, y up, in pixels) of the centres of the
    pixels set in an image-shaped mask."""
    rows, columns = np.nonzero(mask)
    return np.column_stack([columns + 0.5, mask.shape[0] - rows - 0.5])


def panel_of(ax, pixels):
    """The mask of the pixels inside an axes' frame."""
    box = ax.get_window_extent()
    height = pixels.shape[0]
    panel = np.zeros(pixels.shape[:2], dtype=bool)
    panel[int(height - box.y1) + 1:int(height - box.y0), int(box.x0) + 1:int(box.x1)] = True
    return panel


# Colour classes of the simulated objects, box orange and sphere blue, shaded
# no darker than 0.3 (darker pixels are text drawn over the table).
OBJECTS = {
    "box": lambda rgb: ((rgb[..., 0] > 2.0 * rgb[..., 2]) & (rgb[..., 0] > 1.5 * rgb[..., 1])
                        & (rgb.max(axis=-1) > 0.2)),
    "sphere": lambda rgb: ((rgb[..., 2] > 1.5 * rgb[..., 0]) & (rgb[..., 2] > rgb[..., 1])
                           & (rgb.max(axis=-1) > 0.2)),
}
VIEW_AXES = [(0, 1), (0, 2)]  # top view: X, Y; side view: X, Z


def test_picture_puts_each_object_where_its_points_project(scene, tmp_path):
    points, colours = scene
    seen = np.isfinite(points).all(axis=1)
    png = tmp_path / "scene.png"
    figure = picture.render(points, colours, png, size=(900, 420), name="scene.pcd")
    pixels = picture_pixels(png)
    assert pixels.shape == (420, 900, 3)
    assert any(picture.summary(points) in t.get_text()
               for t in figure.findobj(matplotlib.text.Text))
    for ax, (across, up) in zip(figure.axes, VIEW_AXES):
        panel = panel_of(ax, pixels)
        for name, is_object in OBJECTS.items():
            # Every pixel in the object's colour lies on a point of the
            # object as the axes place it, and nearly every such point is
            # drawn in its colour: in the top view nothing lies above the
            # objects, and from the side little is in front of them.
            drawn = display_of_pixels(panel & is_object(pixels))
            assert len(drawn) > 100, name
            where = ax.transData.transform(points[seen & is_object(colours)][:, [across, up]])
            off, _ = cKDTree(where).query(drawn)
            assert off.max() < 3.5, (ax.get_title(), name, off.max())
            reach, _ = cKDTree(drawn).query(where)
            assert np.mean(reach < 1.5) > 0.95, (ax.get_title(), name)
        # The robot-base origin is marked in black.
        dark = display_of_pixels(panel & (pixels.max(axis=2) < 0.3))
        origin = ax.transData.transform([[0.0, 0.0]])
        assert (np.linalg.norm(dark - origin, axis=1) < 3.0).sum() >= 5


def test_height_colours_follow_z_in_the_side_view(scene, tmp_path):
    points, colours = scene
    png = tmp_path / "height.png"
    figure = picture.render(points, colours, png, size=(900, 420), by_height=True)
    pixels = picture_pixels(png)
    side = figure.axes[1]
    seen = points[np.isfinite(points).all(axis=1)]
    low, high = seen[:, 2].min(), seen[:, 2].max()
    # Where a pixel is in a colour of the map: the height its colour stands
    # for against the height its place in the side view stands for.
    panel = panel_of(side, pixels)
    lut = colormaps["viridis"](np.linspace(0.0, 1.0, 256))[:, :3]
    distance, level = cKDTree(lut).query(pixels[panel])
    in_map = distance < 0.02
    assert in_map.sum() > 1000
    by_colour = low + (high - low) * level[in_map] / 255.0
    by_place = side.transData.inverted().transform(display_of_pixels(panel)[in_map])[:, 1]
    # Within a marker's reach (a few mm at this scale); Y or X in place of Z
    # would be off by a hundred.
    assert np.percentile(np.abs(by_colour - by_place), 95) < 12.0
