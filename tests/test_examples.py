"""The scripts of examples/, each run as a user runs a copy of it: in an
empty folder, on the simulated device, and checked by what it leaves there
and prints."""
import re

import numpy as np
import open3d as o3d

from conftest import ROOT, run_python
from test_handeye import H_TRUE, rotation_error_deg

EXAMPLES = ROOT / "examples"


def run_example(name, folder):
    result = run_python([str(EXAMPLES / name)], cwd=folder, path=())
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def points(path, **options):
    return np.asarray(o3d.io.read_point_cloud(str(path), remove_nan_points=False,
                                              **options).points)


def test_every_example_is_run_here():
    tested = {name[len("test_"):] + ".py" for name in globals() if name.startswith("test_")}
    assert {p.name for p in EXAMPLES.glob("*.py")} <= tested


def test_cell_loop(tmp_path):
    out = run_example("cell_loop.py", tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "cell.png", "cell_1.pcd", "cell_2.pcd", "cell_3.pcd"]
    assert (tmp_path / "cell.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert out.splitlines()[-1] == "picture: cell.png"
    # The device sees the same scene from every pose: the saved clouds are
    # one cloud moved by the poses' translations, so each pose was applied.
    first = points(tmp_path / "cell_1.pcd")
    for name, shift in [("cell_2.pcd", [100.0, 0, 0]), ("cell_3.pcd", [100.0, 100.0, 0])]:
        moved = points(tmp_path / name) - shift
        seen = np.isfinite(first).all(axis=1)
        assert np.isfinite(moved).all(axis=1).tolist() == seen.tolist()
        np.testing.assert_allclose(moved[seen], first[seen], atol=1e-3)
    # Under the first pose the table's centre lies at Z 250 (the Quick start).
    assert abs(np.median(first[np.isfinite(first).all(axis=1)][:, 2]) - 250.0) < 60.0


def test_hand_eye(tmp_path):
    out = run_example("hand_eye.py", tmp_path)
    rows = (tmp_path / "raw" / "POSES.csv").read_text().splitlines()
    assert rows[0] == "name,x,y,z,A,B,C" and len(rows) == 11
    assert sorted(p.name for p in (tmp_path / "raw").iterdir()) == sorted(
        ["POSES.csv"] + ["pose_%02d.pcd" % i for i in range(1, 11)])
    # The matrix written is the virtual cell's own, to well within a
    # calibration's worth.
    H_found = np.loadtxt(tmp_path / "H.txt")
    assert rotation_error_deg(H_found, H_TRUE) < 0.05
    assert np.linalg.norm(H_found[:3, 3] - H_TRUE[:3, 3]) < 0.5
    assert re.search(r"^PASS: spread [\d.]+ mm, within the limit of 1 mm$", out, re.M)
    assert out.rstrip().endswith("no problems found") and "PROBLEM" not in out
    assert len(list((tmp_path / "base").glob("pose_*.pcd"))) == 10
    assert (tmp_path / "hand-eye-verify.png").read_bytes()[:4] == b"\x89PNG"


def test_read_capture(tmp_path):
    out = run_example("read_capture.py", tmp_path)
    returned, read, gap = out.splitlines()
    assert returned.split(": ", 1)[1] == read.split(": ", 1)[1]
    assert returned.startswith("returned: 307200 points, ")
    difference, colours = re.fullmatch(r"largest difference: (\S+) mm; colours: (\d+)", gap).groups()
    assert float(difference) < 1e-3 and colours == "307200"


def test_convert_clouds(tmp_path):
    out = run_example("convert_clouds.py", tmp_path)
    assert out.splitlines()[-1] == "written: base_frame.pcd"
    # The camera's axis points straight down from (500, 100, 1050).
    np.testing.assert_allclose(points(tmp_path / "base_frame.pcd"),
                               [[500, 100, 350], [500, 100, 250], [500, 100, 150]], atol=1e-3)
    camera = points(tmp_path / "camera_frame.pcd")
    np.testing.assert_allclose(camera[:, 2], [700, 800, 900])
