"""Every name, every format: captures and tools' files under names that are
not ASCII, on every platform and, on Windows, under every ANSI code page.

The names: ASCII, "café" (inside code page 1252, best-fitted to "cafe" by a
narrow file API elsewhere), "点云" (Chinese), "点群" (Japanese), "扫描\\scan"
(a subfolder, given relative to the current folder) and the best-fit twin:
the capture in "café" with a folder "cafe" beside it holding another capture
of the same size (its points with x and y swapped: other bounds, the same
bytes per line), which must never be read or written in its place.

Each case is converted right (the cloud the same file gives under an ASCII
name, from the real file and not the twin), or refused with an error that
names the file, the file left byte for byte as it was. The twin is never
touched.

On Windows, CAMERA_API_EXPECT_ACP (set by .ci/windows-run --code-page) is
the ANSI code page the run must be under: it is checked before any case
runs, so that a locale missing on the host cannot pass as the default.
"""
import importlib.util
import json
import locale
import os
import shutil
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from camera_api_tools import picture
from camera_api_tools.cli import main
from camera_api_tools.simulated import PATH as SIM_PATH
from camera_api_tools.simulated.virtual_cell import DEFAULT_HAND_EYE, POSES_FILE
from conftest import DEFAULT_MATRIX, POSE, run_python

# name -> (folder, file stem): the folder is absolute under tmp_path, but
# for the subfolder, which is given relative to the current folder.
NAMES = {
    "ascii": ("plain", "cap"),
    "café": ("café", "cap"),
    "点云": ("点云", "cap"),
    "点群": ("点群", "cap"),
    "扫描 subfolder": ("扫描", "scan"),
    "twin cafe beside café": ("café", "cap"),
}
TWIN_OF = {"twin cafe beside café": "cafe"}

# format -> (file ending, Open3D writer options, what the cloud carries)
FORMATS = {
    "pcd binary": ("pcd", dict(write_ascii=False, compressed=False), "colours"),
    "pcd ascii": ("pcd", dict(write_ascii=True), "colours"),
    "pcd binary_compressed": ("pcd", dict(compressed=True), "colours"),
    "ply binary": ("ply", dict(write_ascii=False), "colours"),
    "ply ascii": ("ply", dict(write_ascii=True), "colours"),
    "xyz": ("xyz", {}, ""),
    "xyzn": ("xyzn", {}, "normals"),
    "xyzrgb": ("xyzrgb", {}, "colours"),
    "pts": ("pts", {}, ""),
}
COUNT = 40
GRID = {"CAMERA_API_SIM_WIDTH": "32", "CAMERA_API_SIM_HEIGHT": "24", "CAMERA_API_SIM_SEED": "5"}
# For the hand-eye commands: enough points on the sphere to find it.
SPHERE_GRID = {"CAMERA_API_SIM_WIDTH": "120", "CAMERA_API_SIM_HEIGHT": "90",
               "CAMERA_API_SIM_SEED": "3"}


@pytest.fixture(scope="module", autouse=True)
def code_page():
    """The ANSI code page the Windows interpreter runs under, checked
    against the one the run asked for."""
    if os.name != "nt":
        return None
    import ctypes

    acp = ctypes.windll.kernel32.GetACP()
    expected = os.environ.get("CAMERA_API_EXPECT_ACP")
    print("GetACP() = %d" % acp)
    if expected and acp != int(expected):
        pytest.fail("the run asked for ANSI code page %s, and Windows runs under %d: is the "
                    "locale for it generated on the host?" % (expected, acp), pytrace=False)
    return acp


def test_code_page_is_one_the_table_is_run_under():
    if os.name != "nt":
        pytest.skip("ANSI code pages are Windows's")
    import ctypes

    acp = ctypes.windll.kernel32.GetACP()
    assert acp in (1252, 936, 932), acp
    expected = os.environ.get("CAMERA_API_EXPECT_ACP")
    if expected:
        assert acp == int(expected)


def cloud_of(carries, twin=False, seed=0):
    """A small camera-frame cloud (mm) with what `carries` names, one NaN
    point among them; the twin's has x and y swapped: another cloud, of the
    same size in every format."""
    rng = np.random.default_rng(seed)
    points = rng.uniform([-200.0, -150.0, 300.0], [200.0, 150.0, 900.0], size=(COUNT, 3))
    points[7] = np.nan
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(points[:, [1, 0, 2]] if twin else points)
    if carries == "colours":
        cloud.colors = o3d.utility.Vector3dVector(rng.integers(0, 256, size=(COUNT, 3)) / 255.0)
    if carries == "normals":
        n = rng.normal(size=(COUNT, 3))
        cloud.normals = o3d.utility.Vector3dVector(n / np.linalg.norm(n, axis=1, keepdims=True))
    return cloud


def file_bytes(fmt, scratch, twin=False, cut=False):
    """The bytes of a file of format `fmt` as Open3D writes it (under an
    ASCII name in `scratch`, which is given too); cut short by a few bytes
    when `cut`."""
    ending, options, carries = FORMATS[fmt]
    scratch.mkdir(exist_ok=True)
    name = scratch / ("%s%s.%s" % (fmt.replace(" ", "_"), "_twin" * twin, ending))
    assert o3d.io.write_point_cloud(str(name), cloud_of(carries, twin), **options)
    data = name.read_bytes()
    return (data[:-5] if cut else data), name


def place(root, label, ending):
    """The capture's name for the row `label` (its folder made), and the
    twin's file (or None)."""
    folder, stem = NAMES[label]
    where = Path(folder) if label == "扫描 subfolder" else root / folder
    (root / folder).mkdir(exist_ok=True)
    name = os.path.join(str(where), "%s.%s" % (stem, ending))
    twin = None
    if label in TWIN_OF:
        (root / TWIN_OF[label]).mkdir(exist_ok=True)
        twin = root / TWIN_OF[label] / ("%s.%s" % (stem, ending))
    return name, twin


def write_named(root, label, fmt, data, cut):
    """data written under the row `label`'s name for format `fmt`, and its
    twin beside it (another cloud of the same size) where the row has one;
    gives place's (name, twin) and the twin's bytes (None without one)."""
    name, twin = place(root, label, FORMATS[fmt][0])
    with open(name, "wb") as f:
        f.write(data)
    twin_data = None
    if twin is not None:
        twin_data, _ = file_bytes(fmt, root / "scratch", twin=True, cut=cut)
        assert len(twin_data) == len(data)
        twin.write_bytes(twin_data)
    return name, twin, twin_data


def arrays(cloud):
    return {what: np.asarray(getattr(cloud, what)) for what in ("points", "colors", "normals")}


def assert_same_cloud(got, want):
    for what, values in arrays(want).items():
        np.testing.assert_array_equal(arrays(got)[what], values, err_msg=what)


def assert_refused_naming(exc, name):
    """A clear refusal: an OSError or ValueError that names the file."""
    assert isinstance(exc, (OSError, ValueError)) and not isinstance(exc, UnicodeError), \
        "%s: %s" % (type(exc).__name__, exc)
    named = getattr(exc, "filename", None)
    assert (named is not None and os.path.abspath(os.fsdecode(named)) == os.path.abspath(name)) \
        or name in str(exc), "%s: %s does not name %s" % (type(exc).__name__, exc, name)


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# --- the module: get_pcd_file on files the capture library names -------------

@pytest.mark.parametrize("cut", [False, True], ids=["sound", "cut short"])
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("label", list(NAMES))
def test_module_converts_the_named_file_or_refuses_it(here, cam, library, label, fmt, cut):
    ending = FORMATS[fmt][0]
    data, _ = file_bytes(fmt, here / "scratch", cut=cut)
    # What the same bytes give under an ASCII name.
    reference = here / "scratch" / ("reference." + ending)
    reference.write_bytes(data)
    library.next_file = str(reference)
    try:
        want = cam.get_pcd_file(str(reference), POSE)
    except (OSError, ValueError) as exc:
        want = exc
    assert isinstance(want, Exception) == cut, want

    name, twin, twin_data = write_named(here, label, fmt, data, cut)
    library.next_file = name
    try:
        got = cam.get_pcd_file(name, POSE)
    except Exception as exc:  # noqa: BLE001 - which one is what is checked
        assert_refused_naming(exc, name)
        assert Path(name).read_bytes() == data, "a refused capture is left as it was"
        assert cut, "a sound file refused: %s: %s" % (type(exc).__name__, exc)
    else:
        assert not cut, "a file cut short converted"
        assert_same_cloud(got, want)
    if twin is not None:
        assert twin.read_bytes() == twin_data, "the twin was touched"


# --- the simulated device, alone and under the module ------------------------

def load_device():
    """A fresh instance of the simulated device, set up (sys.path and
    sys.modules left alone)."""
    spec = importlib.util.spec_from_file_location(
        "_names_simulated_device", os.path.join(SIM_PATH, "sources", "VarnoqShoot.py"))
    device = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(device)
    device.init_device()
    device.set_config()
    return device


@pytest.fixture
def device(here, monkeypatch):
    for var, value in GRID.items():
        monkeypatch.setenv(var, value)
    monkeypatch.delenv("CAMERA_API_SIM_DIR", raising=False)
    return load_device()


@pytest.fixture
def twin_capture(device, monkeypatch):
    """Writes the twin's file: a capture of the same size with another seed."""
    def write(twin):
        monkeypatch.setenv("CAMERA_API_SIM_SEED", "6")
        assert device.get_pcd_file(str(twin)) == str(twin)
        monkeypatch.setenv("CAMERA_API_SIM_SEED", GRID["CAMERA_API_SIM_SEED"])
        return twin.read_bytes()
    return write


@pytest.mark.parametrize("label", list(NAMES))
def test_device_writes_under_the_name_given(here, device, twin_capture, label):
    reference = here / "reference.pcd"
    assert device.get_pcd_file(str(reference)) == str(reference)
    name, twin = place(here, label, "pcd")
    twin_data = None if twin is None else twin_capture(twin)
    if twin is not None:
        assert len(twin_data) == reference.stat().st_size
        assert twin_data != reference.read_bytes()
    assert device.get_pcd_file(name) == name
    with open(name, "rb") as f:
        assert f.read() == reference.read_bytes()
    if twin is not None:
        assert twin.read_bytes() == twin_data, "the twin was written"


@pytest.mark.parametrize("label", list(NAMES))
def test_module_on_the_device_converts_the_capture_it_wrote(here, device, twin_capture,
                                                            monkeypatch, label):
    monkeypatch.setattr(camera_api, "ry", device)
    cam = camera_api.camera()
    cam.set_config()
    want = cam.get_pcd_file(str(here / "reference.pcd"), POSE)
    name, twin = place(here, label, "pcd")
    twin_data = None if twin is None else twin_capture(twin)
    got = cam.get_pcd_file(name, POSE)
    assert_same_cloud(got, want)
    # The converted cloud is written back over the capture, as for an ASCII name.
    with open(name, "rb") as f:
        assert f.read() == (here / "reference.pcd").read_bytes()
    if twin is not None:
        assert twin.read_bytes() == twin_data, "the twin was touched"


def test_device_refuses_a_name_it_cannot_write_naming_it(device, here):
    # A folder in the way of the file: nothing written, nothing returned.
    name = os.path.join(str(here), "点云", "cap.pcd")
    os.makedirs(name)
    with pytest.raises(OSError) as info:
        device.get_pcd_file(name)
    assert info.value.filename == name
    assert os.listdir(name) == []


# --- the tools ---------------------------------------------------------------

def one_error_line(code, err, name):
    lines = err.strip().splitlines()
    assert code == 1 and len(lines) == 1 and lines[0].startswith("camera-api: error: "), err
    assert name in lines[0], err


@pytest.mark.parametrize("cut", [False, True], ids=["sound", "cut short"])
@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("label", list(NAMES))
def test_show_draws_the_named_file_or_refuses_it_in_one_line(here, capfd, label, fmt, cut):
    data, written = file_bytes(fmt, here / "scratch", cut=cut)
    name, twin, twin_data = write_named(here, label, fmt, data, cut)
    folder = os.path.dirname(name)
    png, page = os.path.join(folder, "视图.png"), os.path.join(folder, "视图.html")
    # capfd: a library's own line on the process's stderr counts too.
    code = main(["show", name, "-o", png, "--html", page])
    out, err = capfd.readouterr()
    if cut:
        one_error_line(code, err, name)
        assert not os.path.exists(png) and not os.path.exists(page)
    else:
        assert code == 0, err
        # Open3D's reader gives the points under the ASCII name.
        points = np.asarray(o3d.io.read_point_cloud(str(written)).points)
        assert len(points) == COUNT
        assert out.splitlines() == [
            "%s: %s" % (os.path.abspath(name), picture.summary(points)),
            "picture: " + os.path.abspath(png), "page: " + os.path.abspath(page)]
        with open(png, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        with open(page, encoding="utf-8") as f:
            assert "<html>" in f.read(4096).lower()
    with open(name, "rb") as f:
        assert f.read() == data, "show changed the file"
    if twin is not None:
        assert twin.read_bytes() == twin_data


@pytest.mark.parametrize("label", list(NAMES))
def test_run_simulated_out_writes_converts_and_draws_there(here, device, twin_capture, label):
    # The capture the run makes, under an ASCII name, in the camera frame.
    device.get_pcd_file(str(here / "reference.pcd"))
    camera_points = np.asarray(o3d.io.read_point_cloud(str(here / "reference.pcd")).points)
    folder, _ = NAMES[label]
    twin_data = None
    if label in TWIN_OF:
        (here / folder).mkdir()
        (here / TWIN_OF[label]).mkdir()
        twin_data = twin_capture(here / TWIN_OF[label] / "aaa.pcd")
    out = folder if label == "扫描 subfolder" else str(here / folder)
    png, page = os.path.join(out, "视图.png"), os.path.join(out, "视图.html")
    result = run_python(["-m", "camera_api_tools", "run", "--simulated", "--out", out, "--png",
                         png, "--html", page], cwd=here, env=GRID, path=())
    assert result.returncode == 0, result.stderr
    capture = os.path.join(os.path.abspath(out), "aaa.pcd")
    # The child prints in the console's encoding, what it cannot show escaped.
    encoding = locale.getpreferredencoding(False)

    def shown(text):
        return text.encode(encoding, "backslashreplace").decode(encoding)

    lines = result.stdout.strip().splitlines()
    assert lines[0].startswith(shown(capture) + ": %d points" % (32 * 24)), result.stdout
    assert lines[1:] == [shown("picture: " + os.path.abspath(png)),
                         shown("page: " + os.path.abspath(page))]
    assert os.path.isfile(png) and os.path.isfile(page)
    # The converted cloud was written back over the capture the device wrote:
    # at the all-zero pose the start-up matrix takes it to the base frame.
    copy = here / "copy.pcd"
    with open(capture, "rb") as f:
        copy.write_bytes(f.read())
    written = np.asarray(o3d.io.read_point_cloud(str(copy)).points)
    H = np.asarray(DEFAULT_MATRIX)
    np.testing.assert_allclose(written, camera_points @ H[:3, :3].T + H[:3, 3], rtol=0,
                               atol=1e-3)
    if twin_data is not None:
        assert (here / TWIN_OF[label] / "aaa.pcd").read_bytes() == twin_data


@pytest.fixture(scope="module")
def sphere_captures(tmp_path_factory):
    """Captures of the virtual cell's sphere under an ASCII name: camera frame
    ("camera", for calibrate) and converted with the cell's true matrix
    ("base", for verify), with their poses files."""
    root = tmp_path_factory.mktemp("sphere")
    matrix = root / "H.json"
    matrix.write_text(json.dumps(DEFAULT_HAND_EYE.tolist()))
    for kind, count, extra in (("camera", "8", []), ("base", "4", ["--matrix", str(matrix)])):
        made = run_python(["-m", "camera_api_tools", "hand-eye", "simulate", str(root / kind),
                           "--count", count, *extra], env=SPHERE_GRID, path=())
        assert made.returncode == 0, made.stderr
    return root


@pytest.mark.parametrize("label", list(NAMES))
def test_hand_eye_commands_read_and_write_the_named_folder(here, sphere_captures, capfd, label):
    folder, _ = NAMES[label]
    root = Path(folder) if label == "扫描 subfolder" else here / folder
    for kind in ("camera", "base"):
        shutil.copytree(sphere_captures / kind, root / kind)
        if label in TWIN_OF:
            shutil.copytree(sphere_captures / ("base" if kind == "camera" else "camera"),
                            here / TWIN_OF[label] / kind)
    before = {p: p.read_bytes() for p in here.rglob("*.pcd")}
    verify = [str(root / "base"), "--radius", "50", "--png", str(root / "中心.png"), "--html",
              str(root / "中心.html")]
    assert main(["hand-eye", "verify", *verify]) == 0, capfd.readouterr().err
    assert "PASS" in capfd.readouterr().out
    assert (root / "中心.png").is_file() and (root / "中心.html").is_file()
    for ending in ("json", "txt", "npy"):
        matrix = root / ("手眼." + ending)
        assert main(["hand-eye", "calibrate", str(root / "camera"), str(root / "camera" / POSES_FILE),
                     "--radius", "50", "-o", str(matrix)]) == 0, capfd.readouterr().err
        capfd.readouterr()
        assert main(["hand-eye", "check", str(matrix)]) == 0, capfd.readouterr().err
        capfd.readouterr()
    assert {p: p.read_bytes() for p in here.rglob("*.pcd")} == before, "a capture was touched"
    # A capture that cannot be read: one line naming it.
    broken = root / "base" / "pose_01.pcd"
    broken.write_bytes(broken.read_bytes()[:-7])
    code = main(["hand-eye", "verify", *verify[:3]])
    one_error_line(code, capfd.readouterr().err, str(broken))
