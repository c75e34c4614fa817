"""Tests of the hand-eye tools (check, verify, calibrate) and of the simulated
device's virtual cell they run on."""
import hashlib
import json
import os
import re
import sys
import warnings

import numpy as np
import open3d as o3d
import pytest
from scipy.spatial.transform import Rotation

import camera_api
from camera_api_tools import handeye, simulated
from camera_api_tools.cli import main
from camera_api_tools.simulated.virtual_cell import DEFAULT_HAND_EYE
from conftest import DEFAULT_MATRIX, POSE, pcd_file, run_python

H_TRUE = DEFAULT_HAND_EYE
RADIUS = 50.0
# 160 x 120 points: a few hundred on the sphere, enough for a tenth of a mm.
GRID = {"CAMERA_API_SIM_WIDTH": "160", "CAMERA_API_SIM_HEIGHT": "120",
        "CAMERA_API_SIM_SEED": "3"}
# SHA-256 of the fixed scene's file at 64 x 48 points, seed 7, as the device
# wrote it before it had a virtual cell.
FIXED_SCENE_64x48_SEED7 = "b946386763674bc86784dad9c97f4ef2e3d20d16aa939cf56a5ea78b23bd4068"


class _NoDevice(camera_api.camera):
    def init_device(self):
        pass


def converted(hand_eye, poses, clouds):
    """The module's own conversion of camera-frame clouds with `hand_eye`."""
    cam = _NoDevice()
    cam.set_eye_hand_matrix(np.asarray(hand_eye, dtype=float))
    return [cam.cvt_points(pose, points) for pose, points in zip(poses, clouds)]


def read_points(name):
    return np.asarray(o3d.io.read_point_cloud(os.fspath(name)).points)


@pytest.fixture(scope="module")
def cell_captures(tmp_path_factory):
    """The simulated device in a virtual cell: camera-frame captures from a
    pose set turned about all axes and from one turned about Z only, as
    {set: (poses, files)}; the device's fixed scene and sys.path are put back
    afterwards."""
    folder = tmp_path_factory.mktemp("cell")
    saved_path = list(sys.path)
    saved = {name: sys.modules.pop(name) for name in list(sys.modules)
             if name == "sources" or name.startswith("sources.")}
    with pytest.MonkeyPatch.context() as patch:
        for var, value in GRID.items():
            patch.setenv(var, value)
        cell = simulated.cell(H_TRUE, sphere_radius=RADIUS)
        from sources import VarnoqShoot as device
        device.init_device()
        device.set_config()
        sets = {"all axes": cell.poses_viewing_sphere(8, seed=1),
                "about z": cell.poses_viewing_sphere(6, about="z", seed=2)}
        captures = {}
        for label, poses in sets.items():
            files = []
            for i, pose in enumerate(poses):
                cell.move_to(pose)
                files.append(device.get_pcd_file(str(folder / ("%s %02d.pcd" % (label, i)))))
            captures[label] = (poses, files)
        captures["cell"], captures["device"] = cell, device
        yield captures
        cell.close()
    sys.path[:] = saved_path
    for name in [n for n in sys.modules if n == "sources" or n.startswith("sources.")]:
        del sys.modules[name]
    sys.modules.update(saved)


@pytest.fixture(scope="module")
def good(cell_captures):
    poses, files = cell_captures["all axes"]
    return poses, [read_points(name) for name in files]


# --- the virtual cell ----------------------------------------------------------

def test_pose_matrix_is_the_modules_get_R_T():
    for pose in (POSE, [0, 0, 0, 90, 90, 0], [1.0, -2.0, 3.0, 180.0, -30.0, 400.0]):
        np.testing.assert_allclose(handeye.pose_matrix(pose), camera_api.get_R_T(*pose),
                                   rtol=0, atol=1e-12)


@pytest.mark.parametrize("H", [H_TRUE, handeye.pose_matrix(POSE), handeye.pose_matrix([-5, 0, 9, 90, 0, 0])],
                         ids=["true hand-eye matrix", "a pose", "a quarter turn"])
def test_rigid_inverse_undoes_the_transform(H):
    np.testing.assert_allclose(handeye.rigid_inverse(H) @ H, np.eye(4), rtol=0, atol=1e-12)
    np.testing.assert_allclose(H @ handeye.rigid_inverse(H), np.eye(4), rtol=0, atol=1e-12)


@pytest.mark.parametrize("M, nearest", [
    (H_TRUE[:3, :3], H_TRUE[:3, :3]),
    (H_TRUE[:3, :3] * 1.01 + 0.002, None),
    (H_TRUE[:3, :3] @ np.diag([1.0, 1.0, -1.0]), None),
    (-np.eye(3), None),
], ids=["a rotation", "stretched and shifted", "a reflection", "minus the identity"])
def test_nearest_rotation_is_a_rotation(M, nearest):
    R = handeye.nearest_rotation(M)
    np.testing.assert_allclose(R.T @ R, np.eye(3), rtol=0, atol=1e-12)
    assert np.linalg.det(R) == pytest.approx(1.0, abs=1e-12)
    if nearest is not None:
        np.testing.assert_allclose(R, nearest, rtol=0, atol=1e-12)


def test_fixed_scene_stays_byte_for_byte_with_a_cell_made_and_closed(cell_captures, tmp_path,
                                                                     monkeypatch):
    device = cell_captures["device"]
    for var, value in {"CAMERA_API_SIM_WIDTH": "64", "CAMERA_API_SIM_HEIGHT": "48",
                       "CAMERA_API_SIM_SEED": "7"}.items():
        monkeypatch.setenv(var, value)
    cell = cell_captures["cell"]
    monkeypatch.setattr(device, "cell", None)
    device.get_pcd_file(str(tmp_path / "before.pcd"))
    with simulated.cell() as other:
        assert device.cell is other
    assert device.cell is None
    device.get_pcd_file(str(tmp_path / "after.pcd"))
    for name in ("before.pcd", "after.pcd"):
        digest = hashlib.sha256((tmp_path / name).read_bytes()).hexdigest()
        assert digest == FIXED_SCENE_64x48_SEED7, name
    monkeypatch.setattr(device, "cell", cell)


def test_cell_capture_sees_the_sphere_where_the_arm_puts_the_camera(cell_captures, good):
    # The sphere found in the camera frame, taken to the base frame by the
    # cell's camera pose T(pose) . H_true, is the cell's sphere.
    cell = cell_captures["cell"]
    poses, clouds = good
    for pose, points in zip(poses[:3], clouds[:3]):
        assert len(points) == 160 * 120
        centre = handeye.fit_sphere(points, RADIUS).centre
        cell.move_to(pose)
        camera = cell.camera_pose()
        np.testing.assert_allclose(camera[:3, :3] @ centre + camera[:3, 3], cell.sphere_centre,
                                   atol=0.3)


# --- verify ----------------------------------------------------------------------

@pytest.mark.parametrize("matrix, low, high", [
    (H_TRUE, 0.0, 0.5),
    (DEFAULT_MATRIX, 20.0, np.inf),
    (np.linalg.inv(H_TRUE), 20.0, np.inf),
], ids=["true matrix", "built-in default", "inverted true matrix"])
def test_verify_spread_tells_the_true_matrix(good, matrix, low, high):
    poses, clouds = good
    result = handeye.verify(converted(matrix, poses, clouds), RADIUS)
    assert low <= result.spread < high, result
    # The spread is the largest distance of a fitted centre from their mean.
    centres = np.array([fit.centre for fit in result.fits])
    distances = np.linalg.norm(centres - centres.mean(axis=0), axis=1)
    assert result.spread == pytest.approx(distances.max(), rel=1e-9)
    assert result.rms == pytest.approx(np.sqrt(np.mean(distances ** 2)), rel=1e-9)
    assert result.rms <= result.spread
    assert all(fit.inliers > 200 and fit.residual < 0.5 for fit in result.fits)
    if high < np.inf:
        np.testing.assert_allclose(result.centre, [780.0, -60.0, RADIUS], atol=0.3)


def test_a_noisy_sphere_needs_a_wider_tolerance_and_is_told_so():
    rng = np.random.default_rng(1)
    directions = rng.normal(size=(3000, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    directions = directions[directions[:, 2] < -0.3]  # the cap a camera above sees
    centre = np.array([10.0, -20.0, 600.0])
    points = centre + directions * (RADIUS + rng.normal(scale=0.7, size=(len(directions), 1)))
    with pytest.raises(handeye.HandEyeError, match=r"scatter .* tolerance of about 4 times"
                                                   r" its noise \(try 2\.\d mm\)"):
        handeye.fit_sphere(points, RADIUS)
    np.testing.assert_allclose(handeye.fit_sphere(points, RADIUS, tolerance=2.8).centre, centre,
                               atol=0.2)


# --- calibrate -------------------------------------------------------------------

def rotation_error_deg(H, reference):
    return np.degrees(Rotation.from_matrix(H[:3, :3] @ reference[:3, :3].T).magnitude())


def test_calibrate_recovers_the_true_matrix(good):
    poses, clouds = good
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = handeye.calibrate(poses, clouds, RADIUS)
    assert rotation_error_deg(result.hand_eye, H_TRUE) < 0.05
    assert np.linalg.norm(result.hand_eye[:3, 3] - H_TRUE[:3, 3]) < 0.2
    assert handeye.check(result.hand_eye).ok
    np.testing.assert_allclose(result.sphere_centre, [780.0, -60.0, RADIUS], atol=0.2)
    assert result.residual < 0.2 and result.condition < 100 and result.warnings == []
    # Ready for the module: it makes the captures coincide.
    assert handeye.verify(converted(result.hand_eye, poses, clouds), RADIUS).spread < 0.5


def test_calibrate_flags_turns_about_one_axis(cell_captures):
    poses, files = cell_captures["about z"]
    with pytest.warns(handeye.HandEyeWarning, match="one axis only"):
        result = handeye.calibrate(poses, [read_points(f) for f in files], RADIUS)
    assert any("one axis only" in w for w in result.warnings)
    assert result.condition > 1e3


def sphere_cap(centre, seed):
    """Points on the half of a sphere of RADIUS at `centre` (camera frame)
    that faces the camera."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(4000, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    return centre + RADIUS * directions[directions @ centre < -0.3 * np.linalg.norm(centre)]


def turned_poses(turns, seed=0):
    """Poses of the arm turned from looking down by each rotation vector in
    `turns` (degrees, base frame), the sphere 500-700 mm in front of the
    camera; and the camera-frame clouds of the sphere from them."""
    rng = np.random.default_rng(seed)
    down = Rotation.from_euler("xyz", [180.0, 0.0, 0.0], degrees=True)
    sphere = np.array([780.0, -60.0, RADIUS])
    poses, clouds = [], []
    for i, turn in enumerate(turns):
        tool = (Rotation.from_rotvec(np.radians(turn)) * down).as_matrix()
        seen_at = np.array([rng.uniform(-60, 60), rng.uniform(-60, 60), rng.uniform(500, 700)])
        position = sphere - tool @ H_TRUE[:3, :3] @ seen_at - tool @ H_TRUE[:3, 3]
        poses.append([*position, *Rotation.from_matrix(tool).as_euler("xyz", degrees=True)])
        clouds.append(sphere_cap(seen_at, i))
    return poses, clouds


# Turns of the arm (rotation vectors, degrees) and the warning they must give
# (None: none).
POSE_SETS = {
    "about two axes": ([(0, 0, 0), (25, 0, 0), (-20, 0, 0), (12, 0, 0), (0, 25, 0), (0, -22, 0),
                        (0, 15, 0), (0, -8, 0)], None),
    "about one axis": ([(0, 0, a) for a in (0, 25, -20, 12, -8, 18)], "one axis only"),
    "barely turning": ([(a, b, 0) for a, b in ((0, 0), (1, 0), (0, 1), (-1, 2), (2, -1), (1, 1))],
                       "barely turns"),
}


@pytest.mark.parametrize("turns", POSE_SETS)
def test_calibrate_warns_of_what_the_pose_set_lacks(turns):
    rotations, warning = POSE_SETS[turns]
    poses, clouds = turned_poses(rotations)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = handeye.calibrate(poses, clouds, RADIUS)
    said = [str(w.message) for w in caught if issubclass(w.category, handeye.HandEyeWarning)]
    if warning is None:
        assert said == [] and result.warnings == []
        assert rotation_error_deg(result.hand_eye, H_TRUE) < 1e-6
        np.testing.assert_allclose(result.hand_eye[:3, 3], H_TRUE[:3, 3], atol=1e-6)
    else:
        assert len(said) == 1 and warning in said[0] and result.warnings == said


def plane_points():
    u, v = np.meshgrid(np.linspace(-200, 200, 80), np.linspace(-200, 200, 80))
    return np.column_stack([u.ravel(), v.ravel(), np.full(u.size, 700.0)])


@pytest.mark.parametrize("case, match", [
    ("four poses", "at least 5 poses"),
    ("one pose too many", "9 poses for 8 captures"),
    ("wrong radius", "capture 1: sphere of radius 80 mm not found"),
    ("a flat table only", "capture 2: sphere of radius 50 mm not found"),
    ("an empty capture", "capture 1: sphere not found"),
    ("a capture of zeros", "capture 1: sphere of radius 50 mm not found"),
])
def test_calibrate_refuses_bad_input(good, case, match):
    poses, clouds = list(good[0]), list(good[1])
    radius = RADIUS
    if case == "four poses":
        poses, clouds = poses[:4], clouds[:4]
    elif case == "one pose too many":
        poses.append(poses[0])
    elif case == "wrong radius":
        radius = 80.0
    elif case == "a flat table only":
        clouds[1] = plane_points()
    elif case == "a capture of zeros":  # a camera that writes unseen points as 0, 0, 0
        clouds[0] = np.zeros((500, 3))
    else:
        clouds[0] = np.full((10, 3), np.nan)
    with pytest.raises(handeye.HandEyeError, match=match):
        handeye.calibrate(poses, clouds, radius)



# --- check -------------------------------------------------------------------------

def with_translation(H, t):
    H = np.array(H, dtype=float)
    H[:3, 3] = t
    return H


@pytest.mark.parametrize("matrix, kinds", [
    (H_TRUE, []),
    (DEFAULT_MATRIX, ["not rigid", "built-in default"]),
    (H_TRUE @ np.diag([1.003, 1.0, 1.0, 1.0]), ["not rigid"]),
    (np.diag([1e-3, 1e-3, 1e-3, 1.0]) @ H_TRUE @ np.diag([1e3, 1e3, 1e3, 1.0]), ["metres"]),
    (with_translation(H_TRUE, [0.0, 0.0, 0.15]), ["metres"]),
    (with_translation(H_TRUE, [-0.04, 0.06, -0.12]), ["metres"]),
    (with_translation(H_TRUE, [0.0, -2.94, 3.92]), ["metres"]),
    (with_translation(H_TRUE, [0.0, -3.06, 4.08]), []),
    (H_TRUE @ np.diag([1.0, 1.0, -1.0, 1.0]), ["reflection"]),
    (np.eye(4), ["translation"]),
    (H_TRUE + np.outer([0, 0, 0, 1], [0, 0, 1e-3, 0]), ["bottom row"]),
    (H_TRUE[:3], ["bottom row"]),
    (np.eye(3), ["shape"]),
    (H_TRUE + np.diag([0.0, np.nan, 0.0, 0.0]), ["not finite"]),
], ids=["true matrix", "built-in default", "stretched", "metres", "metres, along Z",
        "metres, negative", "4.9 long", "5.1 long", "reflection",
        "no translation", "bottom row", "three rows", "3x3", "NaN"])
def test_check_flags_what_is_likely_wrong(matrix, kinds):
    report = handeye.check(matrix)
    assert [f.kind for f in report.findings] == kinds
    assert report.ok == (not kinds)
    text = str(report)
    assert ("no problems found" in text) == (not kinds)
    for finding in report.findings:
        assert "PROBLEM (%s): %s" % (finding.kind, finding.message) in text


def test_check_measures_the_built_in_default():
    report = handeye.check(DEFAULT_MATRIX)
    assert report.is_builtin_default
    assert report.orthonormality_error == pytest.approx(0.0079, abs=5e-5)
    assert report.det == pytest.approx(0.9969, abs=5e-5)
    assert report.translation_length == pytest.approx(np.linalg.norm([-267.83, -104.9, 220.57]))
    assert handeye.check(H_TRUE).is_builtin_default is False


# --- planted mistakes: each verdict and the cause it names --------------------------

IN_METRES = np.diag([1e-3, 1e-3, 1e-3, 1.0]) @ H_TRUE @ np.diag([1e3, 1e3, 1e3, 1.0])
OFF_POSE = 3  # the pose that "one pose off by 30 mm" moves


def planted(mistake, poses):
    """(the matrix, the poses) a user would hand the tools with `mistake`
    made; the captures are always the cell's own."""
    poses = [list(pose) for pose in poses]
    if mistake == "radians":
        return H_TRUE, [pose[:3] + list(np.radians(pose[3:])) for pose in poses]
    if mistake == "poses swapped":
        poses[1], poses[5] = poses[5], poses[1]
    elif mistake == "one pose off by 30 mm":
        poses[OFF_POSE][1] += 30.0
    return {"metres": IN_METRES, "inverted": np.linalg.inv(H_TRUE)}.get(mistake, H_TRUE), poses


def calibrate_verdict(poses, clouds):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            handeye.calibrate(poses, clouds, RADIUS)
    except handeye.CalibrationRefused as exc:
        assert exc.calibration.residual > handeye.DEFAULT_MAX_RESIDUAL_MM
        return str(exc)
    return "accepted"


@pytest.mark.parametrize("mistake, check_kinds, calibrate_says, verify_says", [
    ("none", [], "accepted", "PASS"),
    ("radians", ["does not fit"],
     r"the angles A, B, C look like radians: .* read as radians the centres agree to 0\.0",
     "FAIL: .* the centres scatter in every capture"),
    ("metres", ["metres", "does not fit"], "accepted",
     "FAIL: .* the centres scatter in every capture"),
    ("inverted", ["inverted"], "accepted", "FAIL: .* the centres scatter in every capture"),
    ("poses swapped", ["does not fit"], "check their order .* and the signs",
     "FAIL: .* the centres scatter in every capture"),
    ("one pose off by 30 mm", ["does not fit"],
     r"without capture 4 the others agree to 0\.0\d\d mm: its pose is wrong",
     "FAIL: .*; worst capture 4, 2\\d\\.\\d+ mm from the mean; the others agree"),
])
def test_each_planted_mistake_gets_its_verdict(good, mistake, check_kinds, calibrate_says,
                                               verify_says):
    poses, clouds = good
    H, given = planted(mistake, poses)
    # check: the matrix alone, then on the camera-frame captures and the poses.
    report = handeye.check(H, poses=given, clouds=clouds, radius=RADIUS)
    assert [f.kind for f in report.findings] == check_kinds, report
    assert (report.spread <= handeye.DEFAULT_MAX_SPREAD_MM) == (not check_kinds), report
    # calibrate: from the camera-frame captures and the poses given.
    assert re.search(calibrate_says, calibrate_verdict(given, clouds)), mistake
    # verify: the captures as the module converts them with that matrix and
    # those poses (the poses the arm really was at are `poses`).
    result = handeye.verify(converted(H, given, clouds), RADIUS)
    assert result.passed == (mistake == "none")
    assert re.match(verify_says, result.verdict()), result
    assert str(result).splitlines()[-1] == result.verdict()
    if mistake == "one pose off by 30 mm":
        assert result.worst == OFF_POSE


def test_an_inverted_matrix_is_told_by_its_inverse_not_by_its_looks(good):
    poses, clouds = good
    inverted = np.linalg.inv(H_TRUE)
    assert handeye.check(inverted).ok  # a rigid motion in mm: nothing to see alone
    report = handeye.check(inverted, poses=poses, clouds=clouds, radius=RADIUS)
    assert report.inverse_spread < 0.5 < 20.0 < report.spread
    assert "use its inverse" in report.findings[0].message
    assert "spread %.3f mm with this matrix, %.3f mm with its inverse" % (
        report.spread, report.inverse_spread) in str(report)


def test_verify_limit_is_the_users_to_set(good):
    poses, clouds = good
    captures = converted(H_TRUE, poses, clouds)
    spread = handeye.verify(captures, RADIUS).spread
    assert handeye.verify(captures, RADIUS, max_spread=spread).passed
    assert not handeye.verify(captures, RADIUS, max_spread=spread * 0.99).passed
    with pytest.raises(handeye.HandEyeError, match="positive length"):
        handeye.verify(captures, RADIUS, max_spread=0.0)


def test_verify_table_titles_stand_over_their_columns_and_mark_the_worst(good):
    poses, clouds = good
    H, given = planted("one pose off by 30 mm", poses)
    names = ["shot_%02d.pcd" % i for i in range(len(poses))]
    result = handeye.verify(converted(H, given, clouds), RADIUS, names=names)
    header, *rows = str(result).splitlines()[:1 + len(poses)]
    ends = [header.index(title) + len(title)
            for title in ("x (mm)", "y (mm)", "z (mm)", "off (mm)", "fit rms", "inliers")]
    for row in rows:
        assert set(ends) <= {word.end() for word in re.finditer(r"\S+", row)}, (header, row)
        assert row.startswith(names[rows.index(row)]) and header.startswith("capture ")
    marked = [row for row in rows if row.endswith(" worst")]
    assert marked == [rows[OFF_POSE]]
    offs = [float(row.split()[4]) for row in rows]
    assert offs.index(max(offs)) == OFF_POSE


def test_cell_writes_the_poses_file_that_calibrate_reads(cell_captures, tmp_path, monkeypatch):
    cell, device = cell_captures["cell"], cell_captures["device"]
    poses = cell_captures["all axes"][0][:3]
    names, written = cell.capture_sphere(tmp_path / "raw", poses)
    assert written == poses
    assert handeye.read_poses(tmp_path / "raw" / "POSES.csv", tmp_path / "raw") == (
        names, poses)
    assert (tmp_path / "raw" / "POSES.csv").read_text().splitlines()[0] == "name,x,y,z,A,B,C"
    # Through a camera: converted into the base frame with its matrix.
    monkeypatch.setattr(camera_api, "ry", device)
    cam = _NoDevice()
    cam.set_eye_hand_matrix(H_TRUE)
    names, _ = cell.capture_sphere(tmp_path / "base", poses, camera=cam)
    for name in names:
        np.testing.assert_allclose(handeye.fit_sphere(read_points(name), RADIUS).centre,
                                   cell.sphere_centre, atol=0.3)


# --- the launcher ------------------------------------------------------------------

def one_error_line(capsys, *fragments):
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("camera-api: error: "), err
    for fragment in fragments:
        assert fragment in err[0]
    return err[0]


@pytest.mark.parametrize("ending", [".npy", ".txt", ".json"])
@pytest.mark.parametrize("matrix, status", [(H_TRUE, 0), (DEFAULT_MATRIX, 1)],
                         ids=["true matrix", "built-in default"])
def test_cli_check_reads_each_format(tmp_path, capsys, ending, matrix, status):
    name = tmp_path / ("H" + ending)
    handeye.save_matrix(matrix, name)
    np.testing.assert_array_equal(handeye.load_matrix(name), matrix)
    assert main(["hand-eye", "check", str(name)]) == status
    captured = capsys.readouterr()
    assert captured.out.startswith(str(name) + ":\n")
    if status == 0:
        assert "no problems found" in captured.out and captured.err == ""
    else:
        assert "PROBLEM (built-in default)" in captured.out
        assert captured.err == "camera-api: error: %s: 2 problems found (see above)\n" % name


@pytest.mark.parametrize("file, content, fragment", [
    ("H.txt", "1 2 3\nfour five six\n", "not a matrix of numbers"),
    ("H.txt", None, "No such file"),
    ("H.json", '{"H": [[1, 0, 0, 0]]}', 'under "eye_hand_matrix" or "matrix"; this one has "H"'),
    ("H.json", json.dumps([[1, 0, None, 0]] * 4), "not a matrix of numbers (null in place"),
])
def test_cli_check_refuses_what_it_cannot_read(tmp_path, capsys, file, content, fragment):
    name = tmp_path / file
    if content is not None:
        name.write_text(content)
    assert main(["hand-eye", "check", str(name)]) == 1
    one_error_line(capsys, fragment)


def test_cli_check_without_a_capture_library_still_knows_the_default(tmp_path):
    from conftest import run_python

    handeye.save_matrix(DEFAULT_MATRIX, tmp_path / "H.json")
    result = run_python(["-m", "camera_api_tools", "hand-eye", "check", "H.json"], cwd=tmp_path,
                        path=())
    assert result.returncode == 1, result.stderr
    assert "PROBLEM (built-in default)" in result.stdout


def write_cloud(name, points):
    assert o3d.io.write_point_cloud(str(name), o3d.geometry.PointCloud(
        o3d.utility.Vector3dVector(points)))


def test_cli_calibrates_then_verifies_on_the_cell(cell_captures, good, tmp_path, capsys):
    poses, files = cell_captures["all axes"]
    captures = tmp_path / "captures"
    captures.mkdir()
    rows = ["name,x,y,z,A,B,C"]
    for i, (pose, points) in enumerate(zip(poses, good[1])):
        write_cloud(captures / ("shot %d.pcd" % i), points)
        rows.append(",".join(["shot %d.pcd" % i] + ["%.17g" % v for v in pose]))
    (tmp_path / "poses.csv").write_text("\n".join(rows) + "\n")
    assert main(["hand-eye", "calibrate", str(captures), str(tmp_path / "poses.csv"),
                 "--radius", "50", "-o", str(tmp_path / "H.txt")]) == 0
    out = capsys.readouterr().out
    assert "WARNING" not in out and out.endswith("matrix: %s\n" % (tmp_path / "H.txt"))
    assert "REFUSED" not in out
    H = handeye.load_matrix(tmp_path / "H.txt")
    assert rotation_error_deg(H, H_TRUE) < 0.05
    assert np.linalg.norm(H[:3, 3] - H_TRUE[:3, 3]) < 0.2

    base = tmp_path / "base"
    base.mkdir()
    for i, points in enumerate(converted(H, poses, good[1])):
        write_cloud(base / ("shot %d.pcd" % i), points)
    png = tmp_path / "spread.png"
    assert main(["hand-eye", "verify", str(base), "--radius", "50", "--png", str(png)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 + len(poses) + 3
    assert lines[-3].startswith("%d captures: centre " % len(poses))
    spread = float(lines[-3].split("spread ")[1].split()[0])
    assert spread < 0.5
    assert lines[-2].startswith("PASS: spread %.3f mm" % spread)
    assert lines[-1] == "picture: %s" % png and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def write_poses(name, poses, names):
    rows = ["name,x,y,z,A,B,C"] + [",".join([n] + ["%.17g" % v for v in pose])
                                   for n, pose in zip(names, poses)]
    name.write_text("\n".join(rows) + "\n")


@pytest.mark.parametrize("mistake, command, status, out, err", [
    ("none", "calibrate", 0, "residual: 0.0", ""),
    ("radians", "calibrate", 1, "REFUSED: .* look like radians", "calibration refused: .*"
                                                                  "; nothing written"),
    ("poses swapped", "calibrate", 1, "REFUSED: .* check their order", "calibration refused"),
    ("one pose off by 30 mm", "calibrate", 1, "REFUSED: .* without shot_3.pcd the others agree",
     "calibration refused"),
    ("none", "verify", 0, "PASS: spread 0.0", ""),
    ("one pose off by 30 mm", "verify", 1, "%s .* worst\n(.*\n){%d}FAIL: " % (
        re.escape(os.path.join("base", "shot_3.pcd")), 8 - OFF_POSE), "verification failed"),
    ("none", "check", 0, "no problems found", ""),
    ("inverted", "check", 1, "PROBLEM \\(inverted\\)", "1 problem found"),
    ("metres", "check", 1, "PROBLEM \\(metres\\)", "2 problems found"),
])
def test_cli_gives_each_planted_mistake_its_verdict_and_status(good, tmp_path, capsys, mistake,
                                                               command, status, out, err):
    poses, clouds = good
    H, given = planted(mistake, poses)
    names = ["shot_%d.pcd" % i for i in range(len(poses))]
    for folder, points in (("raw", clouds), ("base", converted(H, given, clouds))):
        (tmp_path / folder).mkdir()
        for name, cloud in zip(names, points):
            write_cloud(tmp_path / folder / name, cloud)
    write_poses(tmp_path / "poses.csv", given, names)
    handeye.save_matrix(H, tmp_path / "H.txt")
    argv = {"calibrate": ["raw", "poses.csv", "--radius", "50", "-o", "out.txt"],
            "verify": ["base", "--radius", "50"],
            "check": ["H.txt", "--captures", "raw", "--poses", "poses.csv", "--radius", "50"]}
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path)
        assert main(["hand-eye", command, *argv[command]]) == status
    captured = capsys.readouterr()
    assert re.search(out, captured.out), captured.out
    if status:
        lines = captured.err.splitlines()
        assert len(lines) == 1 and re.match("camera-api: error: .*" + err, lines[0]), lines
    else:
        assert captured.err == ""
    if command == "calibrate":
        assert (tmp_path / "out.txt").exists() == (status == 0)


@pytest.mark.parametrize("rows, fragment", [
    (["1,2,3,4,5,6"] * 7, "7 poses for 8 captures"),
    (["a.pcd,1,2,3,4,5,6"], "no such capture"),
    (["shot 0.pcd,1,2,3,4,5,6"], "captures without a pose: shot 1.pcd"),
    (["shot %d.pcd,1,2,3,4,5,6" % i for i in (0, 1, 2, 3, 4, 5, 6, 7, 0)],
     "captures in more than one row: shot 0.pcd"),
    (["1,2,3,4,5"], "got 5 fields"),
    (["x,y,z,A,B,C", "1,2,3,4,5,six"], "row 2: the pose is not six numbers"),
    (["shot 0.pcd,1,2,3,4,5,6", "1,2,3,4,5,6"], "in every row or in none"),
])
def test_cli_calibrate_says_where_the_poses_do_not_match(good, tmp_path, capsys, rows,
                                                         fragment):
    captures = tmp_path / "captures"
    captures.mkdir()
    for i, points in enumerate(good[1]):
        write_cloud(captures / ("shot %d.pcd" % i), points)
    (tmp_path / "poses.csv").write_text("\n".join(rows) + "\n")
    assert main(["hand-eye", "calibrate", str(captures), str(tmp_path / "poses.csv"),
                 "--radius", "50"]) == 1
    one_error_line(capsys, fragment)


@pytest.mark.parametrize("given, fragment", [
    ("missing.pcd", "missing.pcd: no such file or folder"),
    ("empty", "empty: no .pcd captures in it"),
    ("one.pcd", "verify needs captures from at least 2 poses, got 1"),
])
def test_cli_verify_refuses_what_it_cannot_use(good, tmp_path, capsys, given, fragment):
    (tmp_path / "empty").mkdir()
    write_cloud(tmp_path / "one.pcd", good[1][0])
    assert main(["hand-eye", "verify", str(tmp_path / given), "--radius", "50"]) == 1
    one_error_line(capsys, fragment)


@pytest.mark.parametrize("case", ["some of the normals", "8-byte reals, which Open3D reads as zeros"])
def test_cli_verify_reads_captures_through_the_checked_reader(cell_captures, good, tmp_path, case):
    # One capture written as another tool might: verify gives what it gives
    # for the plain capture, or refuses it. In a child process, as Open3D's
    # reader ends the process on the first.
    poses = cell_captures["all axes"][0]
    outputs = []
    for kind in ("plain", case):
        base = tmp_path / kind
        base.mkdir()
        for i, points in enumerate(converted(H_TRUE, poses, good[1])):
            write_cloud(base / ("shot %d.pcd" % i), points)
        shot = base / "shot 0.pcd"
        rows = read_points(shot).astype(np.float32).tolist()
        if kind == "plain":
            shot.write_bytes(pcd_file(["x", "y", "z"], rows))
        elif "normals" in kind:
            shot.write_bytes(pcd_file(["x", "y", "z", "normal_x"], [(*p, 0.5) for p in rows]))
        else:
            shot.write_bytes(pcd_file(["x", "y", "z"], rows, types=["d"] * 3))
        # From within the folder: the report's names, cut to its column,
        # are then the same for both.
        child = run_python(["-m", "camera_api_tools", "hand-eye", "verify", ".", "--radius", "50"], cwd=base)
        outputs.append((child.returncode, child.stdout.replace(str(base), "BASE"), child.stderr))
    (plain_code, plain, _), (code, out, err) = outputs
    assert plain_code == 0, outputs[0]
    if "normals" in case:
        assert (code, out) == (0, plain), err
    else:
        lines = err.strip().splitlines()
        assert code == 1 and len(lines) == 1 and lines[0].startswith("camera-api: error: "), err
        assert "shot 0.pcd" in lines[0] and "no readable point cloud" in lines[0], err


def test_read_poses_takes_a_spreadsheets_csv(tmp_path):
    # As a spreadsheet on Windows saves it: a byte order mark, CRLF line ends.
    for name in ("b.pcd", "a.pcd", "notes.txt"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "poses.csv").write_bytes(b"\xef\xbb\xbf1,2,3,4,5,6\r\n7,8,9,10,11,12\r\n")
    names, poses = handeye.read_poses(tmp_path / "poses.csv", tmp_path)
    assert names == [os.path.join(str(tmp_path), n) for n in ("a.pcd", "b.pcd")]
    assert poses == [[1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12]]


def test_readme_example_checks_calibrates_and_verifies_in_front_of_a_real_library(
        tmp_path, sources_package):
    from conftest import TESTS, run_python

    script = TESTS / "typing" / "handeye_script.py"
    section = (TESTS.parent / "docs" / "hand-eye.md").read_text(encoding="utf-8")
    assert "```python\n" + script.read_text(encoding="utf-8") + "```" in section
    real = sources_package(VarnoqShoot="raise ImportError('the real library was imported')\n")
    result = run_python([str(script)], cwd=tmp_path, path=(real,))
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "PROBLEM (not rigid)" in out and "PROBLEM (built-in default)" in out
    matrix = [[float(v) for v in line.split()] for line in
              out.split("hand-eye matrix (camera to tool, mm):\n")[1].splitlines()[:4]]
    assert rotation_error_deg(np.array(matrix), H_TRUE) < 0.05
    spread = float(out.split("(max from the mean)")[0].split("spread ")[-1].split()[0])
    assert spread < 0.5
    # The figures docs/hand-eye.md gives for this run.
    stated = re.search(r"solves\s+`H` to within ([\d.]+) degrees and ([\d.]+) mm of the cell's\s+"
                       r"\(residual ([\d.]+) mm rms,\s+condition (\d+)\) and verifies it with a\s+"
                       r"spread of ([\d.]+) mm", section)
    assert stated, "the figures docs/hand-eye.md gives for the example"
    degrees, mm, residual, condition, stated_spread = map(float, stated.groups())
    assert rotation_error_deg(np.array(matrix), H_TRUE) <= degrees
    assert np.linalg.norm(np.array(matrix)[:3, 3] - H_TRUE[:3, 3]) <= mm
    measured = re.search(r"residual: ([\d.]+) mm rms .*; condition ([\d.]+)", out)
    assert float(measured.group(1)) == pytest.approx(residual, abs=0.001)
    assert float(measured.group(2)) == pytest.approx(condition, abs=1.0)
    assert spread == pytest.approx(stated_spread, abs=0.005)
    assert (tmp_path / "hand-eye-verify.png").read_bytes()[:4] == b"\x89PNG"
