"""Pose to homogeneous transform (get_R_T) and packed colour to channels (get_RGB)."""
import warnings

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import camera_api
from support import exact_poses
from transcribed import transcribed_R_T

get_R_T = camera_api.get_R_T
get_RGB = camera_api.get_RGB

EPS = np.cos(np.deg2rad(90))  # 6.123233995736766e-17


def random_poses(count, seed):
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(-2000, 2000, size=(count, 3))
    angles = rng.uniform(-1080, 1080, size=(count, 3))
    return [tuple(p) + tuple(a) for p, a in zip(xyz, angles)]


# --------------------------------------------------------------------------
# get_R_T

def assert_transform_shape(T):
    assert type(T) is np.ndarray
    assert T.shape == (4, 4) and T.dtype == np.float64
    assert T[3].tolist() == [0.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize("pose, R, t", exact_poses(EPS))
def test_R_T_exact_cases(both_paths, pose, R, t):
    T = get_R_T(*pose)
    assert_transform_shape(T)
    expected = np.eye(4)
    expected[:3, :3] = R
    expected[:3, 3] = t
    assert np.array_equal(T, expected)


def test_R_T_rotation_order_is_z_y_x(both_paths):
    T = get_R_T(1, 2, 3, 90, 90, 0)
    # Rz @ Ry @ Rx; the other order would give [[0, 0, 1], [1, 0, 0], [0, 1, 0]].
    np.testing.assert_allclose(T[:3, :3], [[0, 1, 0], [0, 0, -1], [-1, 0, 0]], rtol=0, atol=1e-15)
    assert T[:3, 3].tolist() == [1.0, 2.0, 3.0]

    T = get_R_T(0, 0, 0, 30, 45, 60)
    np.testing.assert_array_almost_equal(T[:3, :3], [[0.353553, -0.573223, 0.739199],
                                                     [0.612372, 0.739199, 0.280330],
                                                     [-0.707107, 0.353553, 0.612372]], decimal=6)


def test_R_T_angles_are_periodic(both_paths):
    np.testing.assert_allclose(get_R_T(5, 6, 7, 370, -350, 730), get_R_T(5, 6, 7, 10, 10, 10),
                               rtol=0, atol=1e-12)


def test_R_T_matches_an_independent_rotation(both_paths):
    for pose in random_poses(200, seed=20240611):
        T = get_R_T(*pose)
        assert_transform_shape(T)
        R = Rotation.from_euler("xyz", pose[3:], degrees=True).as_matrix()
        np.testing.assert_allclose(T[:3, :3], R, rtol=0, atol=1e-12)
        assert T[:3, 3].tolist() == list(pose[:3])


ANGLE_KINDS = [
    ("float", float),
    ("int", lambda v: int(round(v))),
    ("float64", np.float64),
    ("float32", np.float32),
    ("int64", lambda v: np.int64(round(v))),
    ("0-d array", lambda v: np.array(v)),
]


@pytest.mark.parametrize("kind", [k for _, k in ANGLE_KINDS], ids=[n for n, _ in ANGLE_KINDS])
def test_R_T_equals_the_procedure(both_paths, kind):
    # The reference path is the procedure itself, bit for bit. The native
    # one rounds the same way where numpy's matrix product fuses its
    # multiply-adds (current x86-64 BLAS kernels), and otherwise differs by
    # at most an ulp of 1 in the rotation; the translation is exact.
    for pose in random_poses(50, seed=7):
        args = [kind(v) for v in pose]
        T = get_R_T(*args)
        expected = transcribed_R_T(*args)
        assert T.dtype == expected.dtype == np.float64
        if both_paths == "reference":
            assert np.array_equal(T, expected)
        else:
            np.testing.assert_allclose(T[:3, :3], expected[:3, :3], rtol=0, atol=2 * np.finfo(float).eps)
            assert np.array_equal(T[:, 3], expected[:, 3])
            assert T[3].tolist() == [0.0, 0.0, 0.0, 1.0]


def test_R_T_returns_a_new_array_each_call(both_paths):
    a = get_R_T(1, 2, 3, 4, 5, 6)
    b = get_R_T(1, 2, 3, 4, 5, 6)
    assert not np.shares_memory(a, b)
    a[:] = 0
    assert np.array_equal(b, transcribed_R_T(1, 2, 3, 4, 5, 6))


@pytest.mark.parametrize("pose", [
    (0, 0, 0, np.inf, 0, 0),
    (0, 0, 0, 0, -np.inf, 0),
    (0, 0, 0, 0, 0, np.nan),
], ids=["A=inf", "B=-inf", "C=nan"])
def test_R_T_non_finite_angles_give_nan(both_paths, pose):
    with np.errstate(invalid="ignore"):
        T = get_R_T(*pose)
        expected = transcribed_R_T(*pose)
    assert np.isnan(T[:3, :3]).any()
    assert np.array_equal(T, expected, equal_nan=True)
    assert T[3].tolist() == [0.0, 0.0, 0.0, 1.0]
    assert T[:3, 3].tolist() == [0.0, 0.0, 0.0]


def test_R_T_nan_translation_passes_through(both_paths):
    T = get_R_T(np.nan, 1, 2, 0, 0, 0)
    assert np.isnan(T[0, 3]) and T[1:3, 3].tolist() == [1.0, 2.0]
    assert np.array_equal(T[:3, :3], np.eye(3))


@pytest.mark.parametrize("bad", ["ten", None], ids=["str", "None"])
@pytest.mark.parametrize("position", [3, 4, 5], ids=["A", "B", "C"])
def test_R_T_bad_angle_raises_numpy_error(both_paths, bad, position):
    with pytest.raises(TypeError) as direct:
        np.deg2rad(bad)
    args = [0, 0, 0, 0, 0, 0]
    args[position] = bad
    with pytest.raises(TypeError) as info:
        get_R_T(*args)
    assert str(info.value) == str(direct.value)


def test_R_T_looks_up_np_at_each_call(np_seen):
    pose = (10, -20, 30, 15, 25, 35)
    T = get_R_T(*pose)
    one_matrix = ["array", "cos", "sin", "sin", "cos"]
    assert np_seen == ["deg2rad"] * 3 + one_matrix * 3 + ["array", "eye"]
    assert np.array_equal(T, transcribed_R_T(*pose))


def test_R_T_without_np(monkeypatch):
    monkeypatch.delattr(camera_api, "np")
    with pytest.raises(NameError) as info:
        get_R_T(0, 0, 0, 0, 0, 0)
    assert str(info.value) == "name 'np' is not defined"


# --------------------------------------------------------------------------
# get_RGB

def channels(value):
    """(r, g, b, a) of a 32-bit packed value, by plain integer arithmetic."""
    return ((value >> 16) & 255, (value >> 8) & 255, value & 255, (value >> 24) & 255)


@pytest.mark.parametrize("value, expected", [
    (4279246896, (16, 32, 48, 255)),
    (16777215, (255, 255, 255, 0)),
    (4294967295, (255, 255, 255, 255)),
    (2147483648, (0, 0, 0, 128)),
    (255, (0, 0, 255, 0)),
    (0, (0, 0, 0, 0)),
], ids=["0xFF102030", "0x00FFFFFF", "0xFFFFFFFF", "0x80000000", "0xFF", "0"])
def test_RGB_single_value(both_paths, value, expected):
    result = get_RGB(value)
    assert type(result) is tuple and len(result) == 4
    assert result == expected
    reference_dtype = ((np.array(value, dtype=np.uint32) >> 24) & 255).dtype
    for item in result:
        assert isinstance(item, (np.integer, np.ndarray))
        assert np.ndim(item) == 0
        assert item.dtype == reference_dtype


def test_RGB_array_of_values(both_paths):
    r, g, b, a = get_RGB([287454020, 1432778632])
    for channel, expected in zip((r, g, b, a), ([34, 102], [51, 119], [68, 136], [17, 85])):
        assert isinstance(channel, np.ndarray) and channel.shape == (2,)
        assert channel.tolist() == expected


def test_RGB_keeps_the_shape_of_a_grid(both_paths):
    rng = np.random.default_rng(11)
    grid = rng.integers(0, 2**32, size=(3, 5), dtype=np.uint64)
    result = get_RGB(grid)
    assert len(result) == 4
    for index, channel in enumerate(result):
        assert channel.shape == (3, 5)
        assert channel.tolist() == [[channels(int(v))[index] for v in row] for row in grid]


@pytest.mark.parametrize("value", [-1, 2**32, 2**40, 1.9, "12", "red"],
                         ids=["-1", "2**32", "2**40", "1.9", "'12'", "'red'"])
def test_RGB_conversion_is_numpy_own(both_paths, value):
    def outcome(fn):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                return fn()
            except Exception as exc:  # noqa: BLE001 - the type is what is compared
                return type(exc)

    direct = outcome(lambda: np.array(value, dtype=np.uint32))
    got = outcome(lambda: get_RGB(value))
    if isinstance(direct, type):
        assert got is direct
    else:
        assert got == channels(int(direct))
    if value == "red":
        assert got is ValueError


def test_RGB_looks_up_np_at_each_call(np_seen, monkeypatch):
    assert get_RGB(4279246896) == (16, 32, 48, 255)
    assert np_seen == ["array", "uint32"]
    monkeypatch.delattr(camera_api, "np")
    with pytest.raises(NameError) as info:
        get_RGB(0)
    assert str(info.value) == "name 'np' is not defined"
