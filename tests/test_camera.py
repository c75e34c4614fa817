"""The camera class: construction and settings, the camera-to-base conversion,
and a whole capture to its point-cloud file (real PCD files, real Open3D)."""

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import DEFAULT_MATRIX, POSE, Forward, assert_no_leaks, fake_writer, reference_conversion

EPS = 6.123233995736766e-17  # cos(90 degrees) in float64


# ---------------------------------------------------------------------------
# Construction and settings

def test_construction_sets_api_and_a_new_default_matrix_and_initialises_once(library):
    a = camera_api.camera()
    assert library.calls == [("init_device",)]
    b = camera_api.camera()
    assert a.api is library
    for c in (a, b):
        assert c.eye_hand_matrix.shape == (4, 4) and c.eye_hand_matrix.dtype == np.float64
        assert c.eye_hand_matrix.tolist() == DEFAULT_MATRIX
    a.eye_hand_matrix[0, 0] = 99.0
    assert b.eye_hand_matrix[0, 0] == -0.54
    assert list(vars(a)) == ["api", "eye_hand_matrix"]


def test_failing_initialisation_fails_the_construction(library):
    library.fail["init_device"] = RuntimeError("no device on the bus")
    with pytest.raises(RuntimeError, match="no device on the bus"):
        camera_api.camera()


@pytest.mark.parametrize("method", ["init_device", "set_config"])
def test_set_up_methods_call_the_library_and_return_none(cam, library, method):
    library.results[method] = "library's own status"
    assert getattr(cam, method)() is None
    assert library.calls == [(method,)]


def test_methods_call_the_library_bound_at_the_time_of_the_call(cam, library, monkeypatch):
    old = library
    new_calls = []
    monkeypatch.setattr(camera_api, "ry", Forward(None, init_device=lambda: new_calls.append("init"),
                                                  set_config=lambda: new_calls.append("config")))
    cam.init_device()
    cam.set_config()
    assert new_calls == ["init", "config"]
    assert old.calls == []
    assert cam.api is old


@pytest.mark.parametrize("chained, library_calls", [(False, []), (True, [("init_device",)])],
                         ids=["in place of the class's", "chained to the class's"])
def test_a_subclass_override_of_init_device_runs_at_construction(library, chained, library_calls):
    ran = []

    class Sub(camera_api.camera):
        def init_device(self):
            ran.append(self)
            if chained:
                super().init_device()

    s = Sub()
    assert ran == [s]
    assert library.calls == library_calls
    assert s.eye_hand_matrix.tolist() == DEFAULT_MATRIX


@pytest.mark.parametrize("matrix", [np.eye(4), [[1, 0], [0, 1]], np.eye(3), None, "not a matrix"])
def test_set_eye_hand_matrix_stores_the_object_itself(cam, matrix):
    assert cam.set_eye_hand_matrix(matrix) is None
    assert cam.eye_hand_matrix is matrix
    cam.set_eye_hand_matrix(matrix=matrix)
    assert cam.eye_hand_matrix is matrix


def test_in_place_change_of_the_given_matrix_shows_in_the_next_conversion(both_paths, cam):
    m = np.eye(4)
    cam.set_eye_hand_matrix(m)
    m[2, 3] = 7.0
    assert cam.cvt_points([0] * 6, np.zeros((1, 3))).tolist() == [[0.0, 0.0, 7.0]]


@pytest.mark.parametrize("name, call", [
    ("ry", lambda c: c.init_device()),
    ("ry", lambda c: c.set_config()),
    ("np", lambda c: type(c)()),
])
def test_a_missing_global_raises_name_error(cam, monkeypatch, name, call):
    monkeypatch.delattr(camera_api, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call(cam)


# ---------------------------------------------------------------------------
# cvt_points

@pytest.mark.parametrize("hand_eye, pose, point, extra, expected", [
    (np.eye(4), (10, 20, 30, 0, 0, 0), (1, 2, 3), 0, (11, 22, 33)),
    (np.eye(4), (10, 20, 30, 0, 0, 0), (1, 2, 3), 5, (11, 22, 38)),
    (np.eye(4), (10, 20, 30, 0, 0, 0), (1, 2, 3), -2.5, (11, 22, 30.5)),
    # the hand-eye matrix is the right factor: the reversed product gives (0, 0, 100)
    ([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 100], [0, 0, 0, 1]], (0, 0, 0, 90, 0, 0), (0, 0, 0), 0,
     (0, -100, 6.123233995736766e-15)),
    (np.eye(4), (0, 0, 0, 0, 0, 90), (1, 0, 0), 0, (EPS, 1, 0)),
    (DEFAULT_MATRIX, (0, 0, 0, 0, 0, 0), (0, 0, 0), 0, (-267.83, -104.9, 220.57)),
    # the fourth coordinate is dropped, not divided by
    ([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 2]], (0, 0, 0, 0, 0, 0), (1, 2, 3), 0,
     (1, 2, 3)),
])
def test_conversion_cases(both_paths, cam, hand_eye, pose, point, extra, expected):
    cam.set_eye_hand_matrix(np.asarray(hand_eye, dtype=float))
    out = cam.cvt_points(list(pose), np.array([point], dtype=float), extra)
    assert out.dtype == np.float64 and out.shape == (1, 3)
    np.testing.assert_allclose(out[0], expected, rtol=0, atol=1e-12)


def test_conversion_matches_an_independent_formulation_on_random_input(both_paths, cam):
    rng = np.random.default_rng(7)
    points = rng.uniform(-1000, 1000, size=(500, 3))
    for _ in range(20):
        pose = list(rng.uniform(-500, 500, 3)) + list(rng.uniform(-400, 400, 3))
        extra = float(rng.uniform(-300, 300))
        got = cam.cvt_points(pose, points, extra)
        np.testing.assert_allclose(got, reference_conversion(pose, DEFAULT_MATRIX, points, extra),
                                   rtol=0, atol=1e-9)


def test_empty_and_integer_input_and_the_callers_array_is_left_alone(both_paths, cam):
    empty = cam.cvt_points([1, 2, 3, 4, 5, 6], np.empty((0, 3)))
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    ints = np.array([[1, 2, 3], [4, 5, 6]])
    keep = ints.copy()
    out = cam.cvt_points([0] * 6, ints)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, reference_conversion([0] * 6, DEFAULT_MATRIX, keep))
    assert ints.dtype == keep.dtype and np.array_equal(ints, keep)


@pytest.mark.parametrize("pose", [[5, 6, 7, 10, 20, 30], (5, 6, 7, 10, 20, 30),
                                  np.array([5, 6, 7, 10, 20, 30.0]), [5, 6, 7, 10, 20, 30, 99, 100]])
def test_pose_forms(both_paths, cam, pose):
    points = np.array([[1.0, 2.0, 3.0], [-4.0, 5.0, 600.0]])
    expected = reference_conversion([5, 6, 7, 10, 20, 30], DEFAULT_MATRIX, points)
    np.testing.assert_allclose(cam.cvt_points(pose, points), expected, rtol=0, atol=1e-9)


def test_non_finite_values_pass_through(both_paths, cam):
    out = cam.cvt_points([0, 0, 0, 0, 0, 0], np.array([[np.nan, np.nan, np.nan], [1.0, 2.0, 3.0]]))
    assert np.isnan(out[0]).all() and np.isfinite(out[1]).all()


def test_the_native_result_owns_its_memory_and_the_reference_result_is_a_view(both_paths, cam):
    # The one difference between the paths a caller can see: a view into the
    # 4 x N product keeps all of it alive and is slow for Open3D to copy.
    points = np.arange(30.0).reshape(10, 3)
    out = cam.cvt_points([1, 2, 3, 4, 5, 6], points)
    native = both_paths == "native"
    assert out.flags.c_contiguous == native and out.flags.owndata == native
    assert (out.base is None) == native


def test_cvt_points_makes_the_documented_numpy_calls(cam, np_seen):
    points = np.ones((4, 3))
    out = cam.cvt_points([1, 2, 3, 4, 5, 6], points, 2)
    get_R_T_reads = ["deg2rad"] * 3 + ["array", "cos", "sin", "sin", "cos"] * 3 + ["array", "eye"]
    assert np_seen == ["ones", "hstack"] + get_R_T_reads + ["dot"]
    assert out.shape == (4, 3)


@pytest.mark.parametrize("pose, points, matrix, extra, error", [
    ([0] * 6, [[1.0, 2.0, 3.0]], None, 0, AttributeError),        # a list has no shape
    ([0] * 6, np.zeros(3), None, 0, ValueError),                   # one-dimensional
    ([0] * 6, np.zeros((2, 4)), None, 0, ValueError),              # four columns
    ([0] * 5, np.zeros((2, 3)), None, 0, IndexError),              # short pose
    (5, np.zeros((2, 3)), None, 0, TypeError),                     # pose not indexable
    ([0, 0, 0, "a", 0, 0], np.zeros((2, 3)), None, 0, TypeError),  # angle numpy rejects
    ([0] * 6, np.zeros((2, 3)), np.eye(3), 0, ValueError),         # 3x3 hand-eye matrix
    ([0] * 6, np.zeros((2, 3)), None, None, TypeError),            # extra axis None
    ([0] * 6, np.zeros((2, 3)), None, "up", TypeError),
])
def test_conversion_errors_are_numpys_and_the_hosts(both_paths, cam, pose, points, matrix, extra, error):
    if matrix is not None:
        cam.set_eye_hand_matrix(matrix)
    with pytest.raises(error):
        cam.cvt_points(pose, points, extra)


# ---------------------------------------------------------------------------
# get_pcd_file: real files

# Files written by other tools, in the formats and layouts met in the field.
FOREIGN_FORMATS = [
    "bunny.pcd",          # ascii, x y z
    "cloud_bin_0.pcd",    # binary, normals and colours
    "colored_cloud.pcd",  # binary, rgb as uint32, normals
    "inputCloud0.pcd",    # binary, organised 320x240 with NaN, padded
    "office1.pcd",        # binary_compressed, organised 640x480 with NaN
    "000000.pcd",         # binary_compressed, mixed field types and sizes
    "251370668.pcd",      # binary, x y z intensity
    "krylon.pcd",         # ascii, rgb as int32
    "pcl_logo.pcd",       # binary_compressed, colours
]


def assert_converted_in_place(cam, library, capture):
    """One capture of the file at `capture`: the cloud and the file hold the
    converted points in the same order, NaN rows kept, with the colours and
    normals the file had; nothing else is left in the folder."""
    original = o3d.io.read_point_cloud(str(capture))
    camera_frame = np.asarray(original.points).copy()

    cloud = cam.get_pcd_file("requested.pcd", POSE, 42.0)

    assert library.calls == [("get_pcd_file", "requested.pcd")]
    expected = reference_conversion(POSE, DEFAULT_MATRIX, camera_frame, 42.0)
    got = np.asarray(cloud.points)
    assert got.shape == camera_frame.shape
    nan = np.isnan(camera_frame).any(axis=1)
    assert np.array_equal(np.isnan(got).any(axis=1), nan)
    np.testing.assert_allclose(got[~nan], expected[~nan], rtol=0, atol=1e-6)
    # The file holds the converted points (as float32) in the same order,
    # and the colours and normals the cloud had.
    written = o3d.io.read_point_cloud(str(capture))
    back = np.asarray(written.points)
    assert np.array_equal(np.isnan(back).any(axis=1), nan)
    np.testing.assert_allclose(back[~nan], expected[~nan], rtol=2e-7, atol=1e-4)
    assert written.has_colors() == original.has_colors()
    if original.has_colors():
        np.testing.assert_allclose(np.asarray(written.colors), np.asarray(original.colors), atol=1e-6)
        assert np.array_equal(np.asarray(cloud.colors), np.asarray(original.colors))
    assert written.has_normals() == original.has_normals()
    if original.has_normals():
        np.testing.assert_allclose(np.asarray(written.normals), np.asarray(original.normals), atol=1e-6)
    assert not (capture.parent / "requested.pcd").exists()
    assert sorted(p.name for p in capture.parent.iterdir()) == [capture.name]


@pytest.mark.parametrize("sample", FOREIGN_FORMATS)
def test_foreign_formats_are_converted_keeping_order_nan_and_attributes(cam, library, samples,
                                                                        tmp_path, sample):
    capture = tmp_path / "capture.pcd"
    capture.write_bytes((samples / sample).read_bytes())
    library.next_file = str(capture)
    assert_converted_in_place(cam, library, capture)


@pytest.mark.parametrize("cloud", [
    dict(colours=True, normals=True, nan_rows=(0, 7)),
    dict(colours=True, write_ascii=True),
    dict(normals=True, compressed=True),
], ids=["binary, colours, normals, NaN", "ascii, colours", "compressed, normals"])
def test_capture_converts_file_and_cloud_keeping_order_nan_and_attributes(cam, library, capture,
                                                                           cloud):
    assert_converted_in_place(cam, library, capture(**cloud))


def test_the_cloud_returned_is_the_one_read(cam, capture, monkeypatch):
    capture()
    read = []

    def read_point_cloud(name):
        read.append(o3d.io.read_point_cloud(name))
        return read[-1]

    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=read_point_cloud)))
    cloud = cam.get_pcd_file("x.pcd", [0] * 6)
    assert cloud is read[0]


CONVERSIONS = {
    "cvt_points": lambda cam, capture, extra: cam.cvt_points([1, 2, 3, 4, 5, 6],
                                                             np.array([[10.0, 20.0, 30.0]]), extra),
    "get_pcd_file": lambda cam, capture, extra: (
        capture(), np.asarray(cam.get_pcd_file("p.pcd", POSE, extra).points))[1],
}


@pytest.mark.parametrize("route", sorted(CONVERSIONS))
def test_the_external_axis_moves_only_z(both_paths, cam, capture, route):
    ground = CONVERSIONS[route](cam, capture, 0)
    raised = CONVERSIONS[route](cam, capture, 100)
    assert np.array_equal(raised[:, :2], ground[:, :2])
    assert np.array_equal(raised[:, 2], ground[:, 2] + 100)


def test_the_objects_own_cvt_points_is_used(cam, capture):
    written = capture(count=37)
    seen = []

    def cvt_points(robot_point, point_cloud, extra_axis):
        seen.append((robot_point, point_cloud.shape, extra_axis))
        return np.zeros_like(point_cloud)

    cam.cvt_points = cvt_points
    cloud = cam.get_pcd_file("p.pcd", "pose passed on", "extra passed on")
    assert seen == [("pose passed on", (37, 3), "extra passed on")]
    assert not np.asarray(cloud.points).any()
    assert not np.asarray(o3d.io.read_point_cloud(str(written)).points).any()


@pytest.mark.parametrize("pose, error", [([0] * 5, IndexError), ([0, 0, 0, None, 0, 0], TypeError)])
def test_a_conversion_error_leaves_the_capture_as_written(cam, capture, pose, error):
    written = capture(colours=True, normals=True)
    before = written.read_bytes()
    with pytest.raises(error):
        cam.get_pcd_file("p.pcd", pose)
    assert written.read_bytes() == before


def test_a_library_error_ends_the_call_before_any_file_is_read(cam, library, tmp_path, monkeypatch):
    library.fail["get_pcd_file"] = TimeoutError("no trigger")
    read = []
    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=read.append)))
    with pytest.raises(TimeoutError, match="no trigger"):
        cam.get_pcd_file("p.pcd", [0] * 6)
    assert read == []


def test_captures_and_failed_captures_hold_no_references(cam, library, tmp_path, monkeypatch):
    capture = tmp_path / "small.pcd"
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(np.arange(60.0).reshape(20, 3)))
    assert o3d.io.write_point_cloud(str(capture), cloud)
    original = capture.read_bytes()
    name = str(capture)
    missing = str(tmp_path / "missing.pcd")
    pose = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    extra = float("12.5")
    points = np.ones((7, 3))
    failing_o3d = Forward(o3d, io=Forward(o3d.io, write_point_cloud=fake_writer("reports failure")))
    watched = [name, missing, pose, extra, points, cam, cam.eye_hand_matrix, o3d, np]

    def fails(error, call):
        with pytest.raises(error):
            call()

    def round_():
        capture.write_bytes(original)
        library.next_file = name
        cam.get_pcd_file("c:\\aaa.pcd", pose, extra)
        cam.cvt_points(pose, points, extra)
        fails(IndexError, lambda: cam.get_pcd_file("c:\\aaa.pcd", pose[:5]))
        library.next_file = missing
        fails(FileNotFoundError, lambda: cam.get_pcd_file("c:\\aaa.pcd", pose))
        library.next_file = name
        camera_api.o3d = failing_o3d
        try:
            fails(OSError, lambda: cam.get_pcd_file("c:\\aaa.pcd", pose))
        finally:
            camera_api.o3d = o3d
        library.reset()

    assert_no_leaks(round_, watched, warmup=20, window=500)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["small.pcd"]
