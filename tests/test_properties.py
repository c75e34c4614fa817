"""Property tests: get_R_T, get_RGB and cvt_points called with arguments
drawn from many types, shapes, strides, dtypes and values (NaN, infinities,
huge and tiny numbers, objects whose conversions raise), once as they come
and once with `np` rebound to a forwarding object, which forces the
reference path. Both must give the same outcome: the same values (bit-equal,
or within a few units of rounding where the native path sums in another
order), dtypes and shapes, the same warnings, or the same exception type,
never one without a message.

The camera's construction and settings, with the capture library and numpy
bound to objects that misbehave, must do what the documented class does in
Python; get_pcd_file, on a small real capture and on both paths, what the
documented steps and the module's checks do in Python, and leave the file
as captured or holding the converted points. The header readers of the
kernels, fuzzed through the native driver, must answer every head and agree
with small models of them in Python.

The cases are the same on every run (derandomized), so that CI is
repeatable; CAMERA_API_PROPERTY_EXAMPLES=N runs N fresh random cases per
test instead, to search further."""
import os
import queue
import re
import subprocess
import threading
import time
import warnings
from functools import partial

import numpy as np
import open3d as o3d
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import event as hypothesis_event
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import camera_api
from conftest import DEFAULT_MATRIX, POSE, Forward
from support import file_state

EPS = np.finfo(np.float64).eps
EXAMPLES = os.environ.get("CAMERA_API_PROPERTY_EXAMPLES")
SETTINGS = settings(max_examples=int(EXAMPLES or 300), derandomize=not EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])

# Values chosen to sit on the edges of the native path's safe range
# (2^-200 to 2^200) and beyond it.
EDGES = [0.0, -0.0, 1.0, -1.0, 2.0 ** -200, 2.0 ** -201, 2.0 ** 199, 2.0 ** 200, 1e-300, 1e300,
         5e-324, 1.7e308, np.inf, -np.inf, np.nan]
reals = st.one_of(st.sampled_from(EDGES), st.floats(-1e4, 1e4), st.floats(allow_nan=True),
                  st.integers(-2 ** 70, 2 ** 70))


class Sub(np.ndarray):
    """An ndarray subclass: it must take the reference path."""


class Planted(Exception):
    """What a hostile argument raises."""


class BadIndex:
    def __index__(self):
        raise Planted("__index__ refused")


class BadFloat:
    def __float__(self):
        raise Planted("__float__ refused")


class BadItems:
    """A sequence of six whose items cannot be read."""

    def __len__(self):
        return 6

    def __getitem__(self, i):
        raise Planted("__getitem__ refused")


class BadPath:
    def __fspath__(self):
        raise Planted("__fspath__ refused")


HOSTILE = [BadIndex(), BadFloat(), BadItems(), BadPath()]


def numbers():
    """One pose or axis value, of any kind a script might pass."""
    return st.one_of(
        reals,
        reals.map(float),
        st.sampled_from([np.float64, np.float32, np.float16]).flatmap(
            lambda t: reals.map(lambda v: _quietly(t, float(v)))),
        st.sampled_from([np.int64, np.int32, np.int8, np.uint64]).flatmap(
            lambda t: st.integers(np.iinfo(t).min, np.iinfo(t).max).map(t)),
        st.booleans(),
        reals.map(lambda v: np.array(float(v))),
        st.sampled_from([None, "12", "ten", b"1", [1.0], (), object(), *HOSTILE]),
    )


def _quietly(scalar_type, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return scalar_type(value)


DTYPES = ["float64", "float32", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
          "uint64", "bool", "float16", "complex128", ">f8", ">i4", "object"]


@st.composite
def arrays(draw, shape, dtypes=DTYPES, floats=None):
    """An array of the given shape with any dtype, layout and flags; floats
    from the strategy given, or from anywhere."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    count = int(np.prod(shape))
    if dtype.kind in "iub":
        info = np.iinfo(dtype) if dtype.kind != "b" else None
        elements = st.integers(info.min, info.max) if info else st.booleans()
        a = np.array(draw(st.lists(elements, min_size=count, max_size=count)), dtype=dtype)
    elif dtype.kind == "O":
        a = np.array([draw(st.sampled_from([1.5, None, "x"])) for _ in range(count)], dtype=object)
    else:
        if floats is None:
            floats = st.one_of(st.sampled_from(EDGES), st.floats(-1e4, 1e4),
                               st.floats(allow_nan=True))
        values = draw(st.lists(floats, min_size=count, max_size=count))
        with np.errstate(all="ignore"):
            a = np.array(values, dtype=np.float64).astype(dtype)
    a = a.reshape(shape)
    layout = draw(st.sampled_from(["C", "F", "reversed", "every other", "subclass", "read-only"]))
    if layout == "F":
        a = np.asfortranarray(a)
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "every other" and a.ndim:
        a = np.repeat(a, 2, axis=0)[::2]
    elif layout == "subclass":
        a = a.view(Sub)
    elif layout == "read-only":
        a.setflags(write=False)
    return a


def event(text):
    """Counts a kind of outcome in hypothesis's statistics, when under it."""
    try:
        hypothesis_event(text)
    except Exception:  # noqa: BLE001 - outside a hypothesis test
        pass


def outcome(call):
    """What a call gives: ("value", result, warnings) or ("error", type,
    message, warnings); warnings as (category, text) pairs."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = call()
        except Exception as exc:  # noqa: BLE001 - the outcome is compared
            result = ("error", type(exc), str(exc))
        else:
            result = ("value", value)
    return result + ([(w.category, str(w.message)) for w in caught],)


def on_both_paths(call):
    """The outcome natively (np as loaded) and on the reference path."""
    saved = camera_api.np
    try:
        camera_api.np = np
        native = outcome(call)
        camera_api.np = Forward(np)
        reference = outcome(call)
    finally:
        camera_api.np = saved
    return native, reference


def assert_same_outcome(native, reference, same_values):
    event(native[0] if native[0] == "value" else native[1].__name__)
    assert native[0] == reference[0], (native, reference)
    assert native[-1] == reference[-1]  # the same warnings
    if native[0] == "error":
        assert native[1] is reference[1], (native, reference)
        assert native[2] and reference[2], "an error without a message"
        return
    same_values(native[1], reference[1])


def assert_same_arrays(a, b):
    assert type(a) is type(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")


# ---------------------------------------------------------------------------

def same_transform(a, b):
    assert type(a) is type(b) is np.ndarray and a.dtype == b.dtype == np.float64
    assert a.shape == b.shape == (4, 4)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
    # An ulp of 1 in the rotation; the translation and row 3 as given.
    np.testing.assert_allclose(a[:3, :3], b[:3, :3], rtol=0, atol=2 * EPS)
    assert np.array_equal(a[:, 3], b[:, 3], equal_nan=True)


@SETTINGS
@given(st.lists(numbers(), min_size=6, max_size=6))
def test_get_R_T(pose):
    native, reference = on_both_paths(lambda: camera_api.get_R_T(*pose))
    assert_same_outcome(native, reference, same_transform)


def same_channels(a, b):
    assert type(a) is type(b) is tuple and len(a) == len(b) == 4
    for x, y in zip(a, b):
        assert type(x) is type(y) and np.shape(x) == np.shape(y)
        assert x.dtype == y.dtype and np.array_equal(x, y)


colours = st.one_of(
    st.integers(-2 ** 40, 2 ** 40),
    st.lists(st.integers(0, 2 ** 32 - 1), max_size=20),
    hnp.array_shapes(min_dims=0, max_dims=3, max_side=6).flatmap(
        lambda shape: arrays(shape, ["uint32", "uint32", "uint32", "int64", "uint64", "int8",
                                     "float64", ">u4", "bool", "object"])),
    st.sampled_from([1.9, -1, "12", "red", None, [1, -1], [[1, 2], [3]]]),
)


@SETTINGS
@given(colours)
def test_get_RGB(value):
    native, reference = on_both_paths(lambda: camera_api.get_RGB(value))
    assert_same_outcome(native, reference, same_channels)


# ---------------------------------------------------------------------------

point_arrays = st.one_of(
    st.integers(0, 12).flatmap(lambda n: arrays((n, 3))),
    hnp.array_shapes(min_dims=1, max_dims=3, max_side=4).flatmap(arrays),
    st.sampled_from([[[1.0, 2.0, 3.0]], None, 3.0]),
)
poses = st.one_of(
    st.lists(numbers(), min_size=6, max_size=8),
    st.lists(reals.map(float), min_size=6, max_size=7).map(tuple),
    st.integers(6, 8).flatmap(lambda n: arrays((n,), ["float64", "int64", "int32", "uint32",
                                                      "float32", "int8", ">f8", "object"])),
    arrays((2, 6), ["float64"]),
    st.sampled_from([[0] * 5, 5, None, "abcdef", BadItems(), dict.fromkeys(range(6), 1.0), range(6)]),
)
hand_eyes = st.one_of(
    st.just(None),  # the camera's default
    arrays((4, 4), ["float64", "float64", "float64", "float32", "int64", ">f8"]),
    arrays((3, 3), ["float64"]),
    st.sampled_from([np.eye(4).tolist(), "matrix"]),
)
extras = st.one_of(numbers(), st.just(0))


# Inputs of the kinds a capture gives, with values drawn mostly from the
# ordinary range and now and then from the edges: the native path's domain
# and its borders.
plain_values = st.integers(0, 49).flatmap(
    # (hypothesis likes subnormal floats; ordinary values here have a mm grid)
    lambda k: st.sampled_from(EDGES) if k == 0 else st.floats(-2000, 2000).map(lambda v: round(v, 3)))
plain_poses = st.one_of(
    st.lists(st.one_of(plain_values, st.integers(-720, 720)), min_size=6, max_size=7),
    st.lists(plain_values, min_size=6, max_size=6).map(tuple),
    st.lists(plain_values, min_size=6, max_size=6).map(np.array),
)
plain_points = st.integers(0, 40).flatmap(
    lambda n: arrays((n, 3), ["float64", "float64", "float64", "float32", "int32", "int64", "uint8"],
                     floats=st.one_of(plain_values, st.just(np.nan))))
plain_hand_eyes = st.one_of(
    st.just(None),
    st.lists(plain_values, min_size=12, max_size=12).map(
        lambda v: np.vstack([np.reshape(v, (3, 4)), [0.0, 0.0, 0.0, 1.0]])),
)


def same_points(a, b):
    assert type(a) is type(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    if a.dtype.kind in "fc":
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b))


def check_cvt_points(cam, pose, points, hand_eye, extra):
    if hand_eye is not None:
        cam.set_eye_hand_matrix(hand_eye)
    before = np.array(points, copy=True) if isinstance(points, np.ndarray) else None
    native, reference = on_both_paths(lambda: cam.cvt_points(pose, points, extra))

    def same_values(a, b):
        same_points(a, b)
        event("native" if a.flags.owndata else "reference")
        if not a.flags.owndata:  # the reference path ran both times
            assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
            return
        # The native path sums (m0 x + m1 y) + m2 z + m3 in another order
        # than numpy's matrix product: within a few units of rounding of the
        # terms' magnitudes.
        with np.errstate(all="ignore"):
            M = camera_api.get_R_T(*[pose[i] for i in range(6)]) @ np.asarray(cam.eye_hand_matrix)
            p = np.column_stack([np.asarray(points, dtype=np.float64), np.ones(len(points))])
            scale = (np.abs(p) @ np.abs(M).T)[:, :3]
            scale[:, 2] += abs(float(extra))
        finite = ~np.isnan(b)
        np.testing.assert_array_less(np.abs(a - b)[finite], 8 * EPS * scale[finite] + 1e-300)

    assert_same_outcome(native, reference, same_values)
    if before is not None:  # the caller's points are left as they were
        assert np.array_equal(points, before, equal_nan=before.dtype.kind in "fc")


@SETTINGS
@given(plain_poses, plain_points, plain_hand_eyes, st.one_of(plain_values, st.integers(-500, 500)))
def test_cvt_points_on_plain_inputs(cam, pose, points, hand_eye, extra):
    check_cvt_points(cam, pose, points, hand_eye, extra)


@SETTINGS
@given(plain_poses, plain_points, plain_hand_eyes, st.one_of(plain_values, st.integers(-500, 500)))
def test_cvt_points_where_numpy_reports_underflow(cam, pose, points, hand_eye, extra):
    # Tiny values then matter too: numpy warns of what they do in its path.
    with np.errstate(under="warn"):
        check_cvt_points(cam, pose, points, hand_eye, extra)


@SETTINGS
@given(poses, point_arrays, hand_eyes, extras)
def test_cvt_points_on_any_inputs(cam, pose, points, hand_eye, extra):
    check_cvt_points(cam, pose, points, hand_eye, extra)


SIGNALLING_NAN = np.array([0x7FF0000000000001], dtype=np.uint64).view(np.float64)[0]


@pytest.mark.parametrize("value", [5e-324, -1e-310, np.inf, -np.inf, SIGNALLING_NAN, 1e305, np.nan],
                         ids=["denormal", "tiny", "inf", "-inf", "signalling NaN", "huge", "NaN"])
@pytest.mark.parametrize("under", ["ignore", "warn"])
@pytest.mark.parametrize("count", [1, 5])
@pytest.mark.parametrize("where", ["coordinate", "external axis"])
def test_edge_coordinates_warn_as_numpy_does(cam, value, under, count, where):
    # Whether numpy's product warns of a denormal depends on the BLAS kernel
    # it picks (one point: a matrix-vector product, which rounds each
    # product); the native path falls back wherever it might. The external
    # axis is added to every Z, as the procedure's numpy addition does.
    points = np.full((count, 3), 100.0)
    extra = value if where == "external axis" else 1
    if where == "coordinate":
        points[count // 2, 1] = value
    with np.errstate(under=under):
        native, reference = on_both_paths(lambda: cam.cvt_points([1, 2, 3, 4, 5, 6], points, extra))
    assert native[-1] == reference[-1]
    assert_same_outcome(native, reference, same_points)


@pytest.mark.parametrize("extra", [0, 5, -2.5])
def test_cvt_points_of_plain_float_captures_takes_the_native_path(cam, extra):
    # A control for the property above: plain captures must not all fall back.
    points = np.random.default_rng(1).uniform(-800, 800, (101, 3))
    points[::7] = np.nan
    out = cam.cvt_points(POSE, points, extra)
    assert out.flags.owndata and out.flags.c_contiguous


# ---------------------------------------------------------------------------
# The camera object: construction and settings, with the capture library and
# numpy bound to objects that misbehave, and arguments of every kind.

def module_global(name):
    """A module global looked up as the module does: NameError when missing."""
    try:
        return getattr(camera_api, name)
    except AttributeError:
        raise NameError("name %r is not defined" % name) from None


class DocumentedCamera:
    """The camera class as documented, in Python: the reference for the
    module's construction and settings."""

    def __init__(self):
        self.api = module_global("ry")
        self.eye_hand_matrix = module_global("np").asarray(DEFAULT_MATRIX)
        self.init_device()

    def init_device(self):
        module_global("ry").init_device()

    def set_config(self):
        module_global("ry").set_config()

    def set_eye_hand_matrix(self, matrix):
        self.eye_hand_matrix = matrix


def raising(error):
    def operation(*args, **kwargs):
        raise error
    return operation


# What `ry` and `np` may be bound to: the real ones, and ones whose
# operations are missing, fail, return oddities or are no functions; or
# nothing (the global deleted).
UNBOUND = object()
LIBRARIES = {
    "as loaded": lambda library: library,
    "init_device fails": lambda library: Forward(library, init_device=raising(Planted("no device"))),
    "set_config fails": lambda library: Forward(library, set_config=raising(OSError(5, "bus error"))),
    "odd results": lambda library: Forward(library, init_device=lambda: object(),
                                           set_config=lambda: np.zeros(3)),
    "not callable": lambda library: Forward(library, init_device=5, set_config="set"),
    "no operations": lambda library: object(),
    "None": lambda library: None,
    "unbound": lambda library: UNBOUND,
}
NUMPIES = {
    "as loaded": np,
    "asarray fails": Forward(np, asarray=raising(MemoryError("no memory"))),
    "asarray gives a list": Forward(np, asarray=lambda rows: rows),
    "None": None,
    "unbound": UNBOUND,
}
settings_calls = st.sampled_from([
    ("construct", (), {}), ("construct", (1,), {}), ("construct", (), {"matrix": 1}),
    ("init_device", (), {}), ("init_device", (None,), {}), ("set_config", (), {}),
    ("set_config", (), {"self": 1}), ("set_eye_hand_matrix", (), {}),
])
matrices = st.one_of(hand_eyes, numbers(), point_arrays)


def bind(name, value):
    if value is UNBOUND:
        delattr(camera_api, name)
    else:
        setattr(camera_api, name, value)


@SETTINGS
@given(st.sampled_from(sorted(LIBRARIES)), st.sampled_from(sorted(NUMPIES)), settings_calls, matrices)
def test_construction_and_settings(library, ry_kind, np_kind, call, matrix):
    name, args, kwargs = call
    if name == "set_eye_hand_matrix" and not args:
        args = (matrix,)

    def run(cls):
        if name == "construct":
            made = cls(*args, **kwargs)
            return made, list(vars(made)), list(library.calls)
        # A camera made on the real library, then called as drawn.
        camera_api.ry, camera_api.np = library, np
        target = cls()
        library.reset()
        bind("ry", ry)
        bind("np", NUMPIES[np_kind])
        result = getattr(target, name)(*args, **kwargs)
        return result, target.eye_hand_matrix, list(library.calls)

    ry = LIBRARIES[ry_kind](library)
    saved = camera_api.ry, camera_api.np
    results = []
    for cls in (camera_api.camera, DocumentedCamera):
        library.reset()
        try:
            if name == "construct":
                bind("ry", ry)
                bind("np", NUMPIES[np_kind])
            results.append(outcome(lambda: run(cls)))
        finally:
            camera_api.ry, camera_api.np = saved
    module, documented = results

    def same(a, b):
        if name == "construct":
            (cam, attributes, calls), (ref, ref_attributes, ref_calls) = a, b
            assert attributes == ref_attributes == ["api", "eye_hand_matrix"]
            assert cam.api is ref.api
            assert type(cam.eye_hand_matrix) is type(ref.eye_hand_matrix)
            assert np.array_equal(cam.eye_hand_matrix, ref.eye_hand_matrix)
        else:
            (result, matrix_after, calls), (ref_result, ref_matrix, ref_calls) = a, b
            assert result is None and ref_result is None
            # the object itself is stored: no copy, no conversion
            assert (matrix_after is matrix) == (ref_matrix is matrix)
        assert calls == ref_calls

    assert_same_outcome(module, documented, same)


# ---------------------------------------------------------------------------
# get_pcd_file on a small real capture: with any file name the capture
# library may return, and with every argument drawn from anywhere.

class SomePath:
    """An os.PathLike that is neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def documented_capture(cam, path, robot_point, extra_position=0):
    """What get_pcd_file must do, in Python: the documented steps, with the
    checks that keep a capture from being lost or a failure from being
    reported as success; nothing is written. Gives the cloud that the file
    must then hold."""
    file_path = camera_api.ry.get_pcd_file(path)
    cloud = o3d.io.read_point_cloud(file_path)
    camera_frame = np.asarray(cloud.points)
    points = cam.cvt_points(robot_point, camera_frame, extra_position)
    stored = o3d.utility.Vector3dVector(points)
    # A point that was finite as captured must be finite as stored.
    finite = np.isfinite(camera_frame).all(axis=1)
    after = np.asarray(stored)
    if after.shape == camera_frame.shape and (finite & ~np.isfinite(after).all(axis=1)).any():
        raise ValueError("the conversion turned finite points into NaN or infinity")
    cloud.points = stored
    return cloud


def holds_cloud(expected, path):
    """Asserts that Open3D reads the file back to the expected cloud's
    points, as float32, and its colours."""
    back = o3d.io.read_point_cloud(os.fspath(path))
    converted = np.asarray(expected.points)
    with np.errstate(over="ignore"):
        want = converted.astype(np.float32).astype(np.float64)
    assert np.array_equal(np.asarray(back.points), want, equal_nan=True)
    if (np.isinf(want) & np.isfinite(converted)).any():
        event("file holds infinities where the cloud's points are finite beyond float32")
    assert np.array_equal(np.asarray(back.colors), np.asarray(expected.colors))


class Captured:
    """A capture file and its bytes as captured."""

    def __init__(self, path):
        self.path = path
        self.original = path.read_bytes()

    def restore(self):
        self.path.write_bytes(self.original)

    def __repr__(self):
        return "Captured(%s)" % self.path.name


@pytest.fixture
def small_capture(capture):
    """A small real capture: colours, and two rows NaN, as a camera leaves
    unseen points."""
    return Captured(capture(count=24, colours=True, nan_rows=(3, 17)))


# What the capture library may return for the file's name, and what
# get_pcd_file must then raise (None: the capture is converted). Whatever is
# no name is refused as the reader refuses it, with TypeError, before
# anything is read: os.stat would take an int for an open file descriptor.
FILE_NAMES = {
    "str": (str, None),
    "bytes": (os.fsencode, None),
    "pathlib": (lambda p: p, None),
    "os.PathLike": (lambda p: SomePath(str(p)), None),
    "os.PathLike of bytes": (lambda p: SomePath(os.fsencode(p)), None),
    "missing": (lambda p: str(p.with_name("missing.pcd")), FileNotFoundError),
    "folder": (lambda p: str(p.parent), IsADirectoryError),
    "NUL inside": (lambda p: str(p) + "\0", ValueError),
    "__fspath__ fails": (lambda p: BadPath(), Planted),
    "None": (lambda p: None, TypeError),
    "0": (lambda p: 0, TypeError),
    "1": (lambda p: 1, TypeError),
    "-1": (lambda p: -1, TypeError),
    "2**70": (lambda p: 2 ** 70, TypeError),
    "True": (lambda p: True, TypeError),
    "float": (lambda p: 1.5, TypeError),
    "list": (lambda p: [str(p)], TypeError),
    "__index__": (lambda p: BadIndex(), TypeError),
}


@pytest.mark.parametrize("kind", FILE_NAMES)
def test_get_pcd_file_with_any_file_name(cam, library, small_capture, monkeypatch, kind):
    make, error = FILE_NAMES[kind]
    name = make(small_capture.path)
    monkeypatch.setattr(camera_api, "ry", Forward(library, get_pcd_file=lambda path: name))
    expected = documented_capture(cam, "c:\\aaa.pcd", POSE, 7) if error is None else None
    got = outcome(lambda: cam.get_pcd_file("c:\\aaa.pcd", POSE, 7))
    if error is None:
        assert got[0] == "value", got
        assert np.array_equal(np.asarray(got[1].points), np.asarray(expected.points), equal_nan=True)
        assert file_state(small_capture.path, small_capture.original, partial(holds_cloud, expected),
                          succeeded=True) == "converted"
        return
    assert got[0] == "error" and got[1] is error and got[2], got
    assert small_capture.path.read_bytes() == small_capture.original
    assert os.listdir(small_capture.path.parent) == [small_capture.path.name]


paths = st.one_of(st.none(), st.text(max_size=8), st.binary(max_size=8), numbers(),
                  st.sampled_from([SomePath("c:\\aaa.pcd"), SomePath(b"x"), BadPath(), ["a.pcd"]]))
any_extras = st.one_of(extras, hnp.array_shapes(min_dims=1, max_dims=3, max_side=4).flatmap(arrays),
                       st.just(np.arange(24.0)))
any_hand_eyes = st.one_of(
    hand_eyes,
    arrays((4, 4), ["object", "complex128", "float16", "<f8", "bool"]),
    st.sampled_from(EDGES).map(lambda v: np.full((4, 4), v).astype(object)),
    st.sampled_from(EDGES).map(lambda v: np.where(np.eye(4) == 1, v, 0.0) + 0j),
    st.sampled_from([*HOSTILE, None]),
)
call_forms = st.one_of(st.just("positional"),
                       st.sampled_from(["keywords", "default extra", "too many", "too few"]))


def call_with(form, function, path, pose, extra):
    if form == "positional":
        return function(path, pose, extra)
    if form == "keywords":
        return function(extra_position=extra, robot_point=pose, path=path)
    if form == "default extra":
        return function(path, pose)
    if form == "too many":
        return function(path, pose, extra, extra)
    return function(path)


@SETTINGS
@given(call_forms, paths, st.one_of(plain_poses, poses), st.one_of(plain_values, any_extras),
       st.one_of(st.none(), plain_hand_eyes, any_hand_eyes))
# Conversions whose points are no plain floats: once an error the check of
# finite points did not see.
@example("positional", None, [0] * 6, 0, np.full((4, 4), np.nan).astype(object))
@example("positional", None, [0] * 6, 0, np.full((4, 4), np.nan) + 0j)
def test_get_pcd_file(cam, library, small_capture, both_paths, form, path, pose, extra, hand_eye):
    capture = small_capture.path
    cam.set_eye_hand_matrix(np.array(DEFAULT_MATRIX) if hand_eye is None else hand_eye)
    small_capture.restore()
    library.reset()
    library.next_file = str(capture)
    documented = outcome(lambda: call_with(form, partial(documented_capture, cam), path, pose, extra))
    documented_calls = len(library.calls)
    library.calls.clear()
    got = outcome(lambda: call_with(form, cam.get_pcd_file, path, pose, extra))
    assert len(library.calls) == documented_calls
    assert all(call[1] is path for call in library.calls)  # passed on unchanged

    def same(cloud, expected):
        assert type(cloud) is o3d.geometry.PointCloud
        assert np.array_equal(np.asarray(cloud.points), np.asarray(expected.points), equal_nan=True)
        assert np.array_equal(np.asarray(cloud.colors), np.asarray(expected.colors))

    assert_same_outcome(got, documented, same)
    state = file_state(capture, small_capture.original, partial(holds_cloud, documented[1]),
                       succeeded=got[0] == "value")
    event("%s: file %s" % (both_paths, state))
    assert sorted(os.listdir(capture.parent)) == [capture.name]

# ---------------------------------------------------------------------------
# The header readers (src/formats/pcd_header.cpp, cloud_file.cpp) on malformed, truncated and
# huge-number headers, through the native driver built with the sanitizers
# where the compiler has them: every answer must come (no crash, no hang, no
# read outside the bytes given) and agree with the models below.

U64 = 2 ** 64


def words(line):
    """The words of a line as the readers split it: on spaces, tabs and CRs."""
    return [w for w in re.split(rb"[ \t\r]+", line) if w]


def number(word):
    """A decimal of digits alone that fits in 64 bits, else None."""
    if not re.fullmatch(rb"[0-9]+", word):
        return None
    digits = word.lstrip(b"0") or b"0"
    return int(digits) if len(digits) <= 20 and int(digits) < U64 else None


def lines_of(text):
    """(line, offset after it) for each line ended by a line feed; the
    unended rest ends the header too soon."""
    start = 0
    while True:
        end = text.find(b"\n", start)
        if end < 0:
            return
        yield text[start:end], end + 1
        start = end + 1


PCD_KEYS = [b"VERSION", b"FIELDS", b"SIZE", b"TYPE", b"COUNT", b"WIDTH", b"HEIGHT", b"VIEWPOINT",
            b"POINTS", b"DATA"]
REAL = re.compile(rb"[-+]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?|nan|inf|infinity)", re.I)


def model_pcd(text):
    """(data kind, points, bytes a row, header bytes), "incomplete" (no
    whole header yet, nothing wrong so far) or None (malformed): the format's
    lines in its order, each once, the numbers whole and within 64 bits."""
    seen, last = set(), -1
    fields = sizes = types = counts = None
    numbers = {}
    for line, after in lines_of(text):
        w = words(line)
        if not w or w[0].startswith(b"#"):
            continue
        key, rest = (b"FIELDS" if w[0] == b"COLUMNS" else w[0]), w[1:]
        if key not in PCD_KEYS or key in seen or PCD_KEYS.index(key) < last:
            return None
        seen.add(key)
        last = PCD_KEYS.index(key)
        if key == b"FIELDS":
            named = [n for n in rest if n != b"_"]
            if not rest or len(set(named)) != len(named):
                return None
            fields = rest
        elif key in (b"SIZE", b"TYPE", b"COUNT"):
            if not fields or len(rest) != len(fields):
                return None
            if key == b"TYPE":
                if any(t not in (b"F", b"I", b"U") for t in rest):
                    return None
                types = rest
                continue
            values = [number(v) for v in rest]
            if None in values:
                return None
            if key == b"SIZE":
                if any(v not in (1, 2, 4, 8) for v in values):
                    return None
                sizes = values
            else:
                if 0 in values:
                    return None
                counts = values
        elif key in (b"WIDTH", b"HEIGHT", b"POINTS"):
            if len(rest) != 1 or number(rest[0]) is None:
                return None
            numbers[key] = number(rest[0])
        elif key == b"VIEWPOINT":
            if len(rest) != 7 or not all(REAL.fullmatch(v) for v in rest):
                return None
        elif key == b"DATA":
            if len(rest) != 1 or rest[0] not in (b"ascii", b"binary", b"binary_compressed"):
                return None
            if not {b"FIELDS", b"SIZE", b"TYPE", b"WIDTH"} <= seen or not {b"HEIGHT", b"POINTS"} & seen:
                return None
            grid = numbers[b"WIDTH"] * numbers.get(b"HEIGHT", 1)
            if grid >= U64 or numbers.get(b"POINTS", grid) != grid:
                return None
            counts = counts or [1] * len(sizes)
            if any(t == b"F" and s not in (4, 8) for s, t in zip(sizes, types)):
                return None
            row = sum(s * c for s, c in zip(sizes, counts))
            if row >= U64 or sum(counts) >= U64:
                return None
            return rest[0].decode(), grid, row, after
    return "incomplete"


PLY_SIZES = {b"char": 1, b"uchar": 1, b"int8": 1, b"uint8": 1, b"short": 2, b"ushort": 2, b"int16": 2,
             b"uint16": 2, b"int": 4, b"uint": 4, b"int32": 4, b"uint32": 4, b"float": 4,
             b"float32": 4, b"double": 8, b"float64": 8}


def model_ply(text):
    """(ascii, vertices, records, data bytes, header bytes) or None."""
    first, have_format, lists, ascii = True, False, False, False
    count = row = data = records = vertices = elements = 0
    for line, after in lines_of(text):
        w = words(line)
        if first:
            if not w or w[0] != b"ply":
                return None
            first = False
            continue
        if not w or w[0] in (b"comment", b"obj_info"):
            continue
        if w[0] == b"format":
            if len(w) < 2 or w[1] not in (b"ascii", b"binary_little_endian", b"binary_big_endian"):
                return None
            ascii = ascii or w[1] == b"ascii"
            have_format = True
        elif w[0] == b"element":
            data += count * row
            if count * row >= U64 or data >= U64:
                return None
            count = number(w[2]) if len(w) >= 3 else None
            if count is None or records + count >= U64:
                return None
            records += count
            if w[1] == b"vertex":
                vertices = count
            elements += 1
            row = 0
        elif w[0] == b"property":
            if len(w) < 2 or not elements:
                return None
            if w[1] == b"list":
                if len(w) < 4 or w[3] not in PLY_SIZES:
                    return None
                lists = True
            elif w[1] in PLY_SIZES:
                row += PLY_SIZES[w[1]]
            else:
                return None
        elif w[0] == b"end_header":
            data += count * row
            if not have_format or count * row >= U64 or data >= U64 or (lists and not ascii):
                return None
            return ascii, vertices, records, data, after
        else:
            return None
    return None


def model_whole(extension, points, head):
    """("bytes" or "line_ends", at least, from, points) or None."""
    kind = extension.lower()
    if kind == ".pcd":
        pcd = model_pcd(head)
        if not isinstance(pcd, tuple):
            return None
        data_kind, count, row, header = pcd
        if data_kind == "ascii":
            return "line_ends", count, header, count
        if data_kind == "binary":
            size = header + count * row
        else:
            block = head[header:header + 4] if len(head) >= header + 8 else b"\0"
            size = header + 8 + int.from_bytes(block, "little")
        return ("bytes", size, 0, count) if size < U64 and (data_kind != "binary" or count * row < U64) else None
    if kind == ".ply":
        ply = model_ply(head)
        if ply is None:
            return None
        ascii, vertices, records, data, header = ply
        if ascii:
            return "line_ends", records, header, vertices
        return ("bytes", header + data, 0, vertices) if header + data < U64 else None
    if kind in (".xyz", ".xyzn", ".xyzrgb"):
        return "line_ends", points, 0, points
    if kind == ".pts":
        first = head.split(b"\n")[0] if b"\n" in head else None
        count = number(words(first)[0]) if first is not None and words(first) else None
        return ("line_ends", count + 1, 0, count) if count is not None and count + 1 < U64 else None
    return None


def model_empty(head):
    pcd = model_pcd(head)
    if isinstance(pcd, tuple):
        return pcd[1] == 0
    ply = model_ply(head)
    return ply is not None and ply[1] == 0


class Driver:
    """The kernel driver, kept running (and started again after a failure):
    lines of questions, one line of answer each, within a time limit. Its
    output is read by threads of its own: select() takes no pipes on
    Windows."""

    # How the driver's C runtime ends a line: Windows's writes text mode.
    LINE_END = os.linesep.encode()

    def __init__(self, exe):
        self.exe = exe
        self.process = None

    def start(self):
        self.process = subprocess.Popen([str(self.exe)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines, self.errors = queue.Queue(), []

        def read_lines(stdout, lines):
            for line in iter(stdout.readline, b""):
                lines.put(line[:-len(self.LINE_END)] if line.endswith(self.LINE_END) else None)
            lines.put(None)

        self.readers = [threading.Thread(target=read_lines, args=(self.process.stdout, self.lines)),
                        threading.Thread(target=lambda f, out: out.append(f.read()),
                                         args=(self.process.stderr, self.errors))]
        for reader in self.readers:
            reader.daemon = True
            reader.start()

    def stop(self, timeout):
        """Closes the driver's input, waits for its end and gives what it
        wrote on stderr."""
        process, self.process = self.process, None
        try:
            process.stdin.close()
        except OSError:
            pass
        process.wait(timeout=timeout)
        for reader in self.readers:
            reader.join(timeout)
        return process.returncode, b"".join(self.errors).decode(errors="replace")

    def ask(self, *questions, limit=30.0):
        if self.process is None:
            self.start()
        answers = []
        try:
            self.process.stdin.write(b"".join(q.encode() + b"\n" for q in questions))
            self.process.stdin.flush()
            deadline = time.monotonic() + limit
            while len(answers) < len(questions):
                try:
                    answer = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    raise AssertionError("the driver gave no answer within %g s" % limit) from None
                if answer is None:
                    raise AssertionError("the driver ended")
                answers.append(answer.decode())
        except (AssertionError, BrokenPipeError) as e:
            self.process.kill()
            _, errors = self.stop(60)
            raise AssertionError("%s: %s" % (e, errors[-3000:]))
        return answers

    def close(self):
        if self.process is not None:
            status, errors = self.stop(60)
            assert status == 0, errors


@pytest.fixture(scope="module")
def driver(kernel_driver):
    d = Driver(kernel_driver)
    yield d
    d.close()


HUGE = [0, 1, 2 ** 32 - 1, 2 ** 32, 2 ** 63, U64 - 1, U64, 10 ** 30]


def now_and_then(usual, odd, one_in=8):
    """Mostly `usual`, and one time in `one_in` `odd` (hypothesis draws its
    simplest values, such as 1 here, more often than others)."""
    return st.integers(1, one_in).flatmap(lambda k: odd if k == one_in else usual)


odd_numbers = st.sampled_from(["-1", "+4", "0x10", "1e3", "4.0", "", "0" * 30 + "7", "9" * 25])


def numbers_text(usual):
    """Numbers as a header writes them: mostly `usual`, now and then huge
    (at and past 64 bits) or no decimal at all."""
    return now_and_then(usual.map(str), now_and_then(st.sampled_from(HUGE).map(str), odd_numbers, 3))


counts_text = numbers_text(st.integers(0, 70000))
field_sizes = numbers_text(st.sampled_from([1, 2, 4, 8]))
field_counts = numbers_text(st.sampled_from([1, 1, 1, 3, 33]))
separators = now_and_then(st.just(" "), st.sampled_from(["  ", "\t", " \r", "\v", "\f"]))


@st.composite
def header_lines(draw, lines):
    """A header of the given lines (lists of words), each joined with drawn
    separators and ended with LF or CRLF."""
    out = []
    for line in lines:
        sep = draw(separators)
        out.append(sep.join(line) + draw(st.sampled_from(["\n", "\n", "\r\n"])))
    return "".join(out).encode()


@st.composite
def pcd_heads(draw):
    n = draw(st.integers(0, 6))
    counted = draw(now_and_then(st.just(n), st.sampled_from([n + 1, max(n - 1, 0)])))
    types = [draw(now_and_then(st.just("F"), st.sampled_from(["I", "U", "X", "FF"]), 3)) for _ in range(n)]
    lines = [["VERSION", ".7"], ["FIELDS", *"xyzrgb"[:n]], ["SIZE", *[draw(field_sizes) for _ in range(n)]],
             ["TYPE", *types], ["COUNT", *[draw(field_counts) for _ in range(counted)]],
             ["WIDTH", draw(counts_text)], ["HEIGHT", draw(counts_text)], ["VIEWPOINT", "0 0 0 1 0 0 0"],
             ["POINTS", draw(counts_text)],
             ["DATA", draw(now_and_then(st.sampled_from(["ascii", "binary", "binary_compressed"]),
                                        st.sampled_from(["Binary", "json", "", "ascii-1.72 -0.14 -0.21"])))]]
    # Malformed as headers in the field are: COUNT before SIZE, POINTS
    # before WIDTH, a field named twice, no HEIGHT.
    odd = draw(st.integers(0, 12))
    if odd == 1:
        lines[2], lines[4] = lines[4], lines[2]
    elif odd == 2:
        lines.insert(5, lines.pop(8))
    elif odd == 3 and n:
        lines[1].append(lines[1][1])
    elif odd == 4:
        del lines[6]
    return draw(mutated(lines))


@st.composite
def ply_heads(draw):
    lines = [["ply"], ["format", draw(now_and_then(
        st.sampled_from(["ascii", "binary_little_endian", "binary_big_endian"]), st.just("json"))), "1.0"],
        ["comment", "by", "a", "tool"]]
    for _ in range(draw(st.integers(0, 3))):
        lines.append(["element", draw(st.sampled_from(["vertex", "face", "camera"])), draw(counts_text)])
        for _ in range(draw(st.integers(0, 4))):
            lines.append(["property", *draw(now_and_then(st.sampled_from(
                [["float", "x"], ["double", "y"], ["uchar", "red"], ["list", "uchar", "int", "i"]]),
                st.sampled_from([["complex", "z"], []])))])
    lines.append(["end_header"])
    return draw(mutated(lines))


@st.composite
def mutated(draw, lines):
    """The lines, now and then with lines dropped, repeated (up to thousands
    of times), swapped, or a comment or blank line put in; then as bytes,
    now and then cut short, with bytes put in, and with bytes after it."""
    lines = list(lines)
    for _ in range(draw(st.integers(0, 3))):
        if not lines:
            break
        i = draw(st.integers(0, len(lines) - 1))
        action = draw(st.sampled_from(["drop", "repeat", "swap", "comment", "blank", "keep"]))
        if action == "drop":
            del lines[i]
        elif action == "repeat":
            lines[i:i] = [lines[i]] * draw(st.sampled_from([1, 2, 300, 5000]))
        elif action == "swap":
            j = draw(st.integers(0, len(lines) - 1))
            lines[i], lines[j] = lines[j], lines[i]
        elif action == "comment":
            lines.insert(i, ["#", "x" * draw(st.sampled_from([1, 70000]))])
        elif action == "blank":
            lines.insert(i, [])
    text = draw(header_lines(lines))
    if draw(st.integers(0, 3)) == 3:
        text = text[:draw(st.integers(0, len(text)))]
    if draw(st.integers(0, 3)) == 3:
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(st.binary(max_size=12)) + text[at:]
    return text + draw(st.sampled_from([b"", b"", b"\x10\x00\x00\x00\x63\x00\x00\x00", b"\xff" * 3]))


extensions = st.sampled_from([".pcd", ".PCD", ".ply", ".Ply", ".xyz", ".xyzn", ".XYZRGB", ".pts", ".obj",
                              ".pcd2", "."])
# A head and the name ending of its file: mostly the ending of its format.
heads = st.one_of(
    st.tuples(pcd_heads(), now_and_then(st.sampled_from([".pcd", ".PCD"]), extensions, 4)),
    st.tuples(ply_heads(), now_and_then(st.sampled_from([".ply", ".Ply"]), extensions, 4)),
    st.tuples(st.one_of(st.binary(max_size=64),
                        st.sampled_from([b"", b"\n", b"4\n1 2 3\n", b"ply", b"DATA ascii\n"])), extensions))


def layout_line(values):
    return "invalid" if values is None else " ".join(str(v) for v in values)


def pcd_verdict(answer):
    """The kernel's answer to "pcd" as the model gives it."""
    if answer.startswith("incomplete: "):
        return "incomplete"
    return None if answer.startswith("invalid: ") else answer.split(" |")[0]


@SETTINGS
@given(heads, st.one_of(st.integers(0, 1000), st.sampled_from(HUGE[:-2])))
def test_header_readers(driver, head_and_extension, points):
    head, extension = head_and_extension
    pcd, whole, empty = driver.ask("pcd " + head.hex(), "whole %s %d %s" % (extension, points, head.hex()),
                                   "empty " + head.hex())
    event("pcd " + pcd.split()[0].rstrip(":"))
    event("whole %s %s" % (extension.lower(), whole.split()[0]))
    event("empty: " + empty)
    expected = model_pcd(head)
    assert pcd_verdict(pcd) == (layout_line(expected) if isinstance(expected, tuple) else expected)
    assert whole == layout_line(model_whole(extension, points, head))
    assert empty == ("no points" if model_empty(head) else "points")


# The check of PCD ascii data (src/formats/pcd_data_check.cpp) against a model:
# rows of drawn values, now and then a row or a value that is wrong, cut
# anywhere, fed to the kernel in drawn chunks.

WORD = {b"F": REAL, b"I": re.compile(rb"[-+]?[0-9]+"), b"U": re.compile(rb"\+?[0-9]+")}


def model_ascii_data(types, counts, points, data):
    """"whole POINTS", "refused: cut short" or "refused: malformed"."""
    kinds = [t for t, c in zip(types, counts) for _ in range(c)]
    if points == 0:
        return "whole 0"

    def bad(words):
        return any(len(w) > 128 or not WORD[kind].fullmatch(w) for w, kind in zip(words, kinds))

    *lines, rest = data.split(b"\n")
    rows = 0
    for line in lines:
        w = words(line)
        if not w:
            continue
        if bad(w) or len(w) != len(kinds):
            return "refused: malformed"
        rows += 1
        if rows == points:
            return "whole %d" % points
    # The last line, not ended: its words that are ended are judged.
    ended = words(rest) if re.search(rb"[ \t\r]$", rest) else words(rest)[:-1]
    return "refused: malformed" if bad(ended) else "refused: cut short"


value_text = st.one_of(st.integers(-10 ** 6, 10 ** 6).map(str), st.floats(allow_nan=True).map(repr),
                       st.sampled_from(["nan", "-inf", "1e5", ".5", "5.", "+7", "0x10", "1,5", "", "--1",
                                        "9" * 140]))


@st.composite
def ascii_captures(draw):
    n = draw(st.integers(1, 4))
    types = [draw(st.sampled_from([b"F", b"I", b"U"])) for _ in range(n)]
    counts = [draw(st.sampled_from([1, 1, 2])) for _ in range(n)]
    points = draw(st.integers(0, 12))
    names = ["x", "y", "z", "w"][:n]
    text = header_text(names, types, counts, points)
    rows = []
    for _ in range(points + draw(st.integers(0, 2))):
        values = [draw(now_and_then(st.just(None), value_text, 6)) for _ in range(sum(counts))]
        row = [v if v is not None else str(draw(st.integers(0, 99))) for v in values]
        row = draw(now_and_then(st.just(row), st.sampled_from([row[:-1], row + ["1"], []])))
        rows.append(draw(separators).join(row) + draw(st.sampled_from(["\n", "\n", "\r\n", " \n"])))
    data = "".join(rows).encode()
    if draw(st.integers(0, 2)) == 2:
        data = data[:draw(st.integers(0, len(data)))]
    return types, counts, points, text, data


def header_text(names, types, counts, points):
    return ("FIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\nWIDTH %d\nHEIGHT 1\nPOINTS %d\nDATA ascii\n" % (
        " ".join(names), " ".join("4" for _ in names), " ".join(t.decode() for t in types),
        " ".join(str(c) for c in counts), points, points)).encode()


@SETTINGS
@given(ascii_captures(), st.sampled_from([1, 3, 64, 1 << 16]))
def test_pcd_ascii_data_check(driver, capture, chunk):
    types, counts, points, text, data = capture
    (answer,) = driver.ask("pcddata none %d %s" % (chunk, (text + data).hex()))
    expected = model_ascii_data(types, counts, points, data)
    event(expected)
    assert answer.startswith(expected), (answer, expected)


# The PCD writer against the library's own: any coordinates (NaN and
# infinities, values past float32's range and below its smallest), any
# colours (off the byte grid, outside 0 to 1), with and without normals.
any_doubles = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64),
                        st.sampled_from([3.4028235677973366e38, 1e-45, 7.006e-46, -0.0,
                                         1.5 / 255]))
colour_values = st.one_of(st.floats(-0.1, 1.1), st.sampled_from(list((np.arange(256) + 0.5) / 255)),
                          st.floats(allow_nan=True, allow_infinity=True))


def cloud_arrays(values):
    return st.integers(0, 40).flatmap(
        lambda n: hnp.arrays(np.float64, (n, 3), elements=values))


@SETTINGS
@given(cloud_arrays(any_doubles), st.booleans(), st.booleans(), st.data())
def test_pcd_writer(driver, tmp_path, points, with_normals, with_colours, data):
    n = len(points)
    normals = data.draw(hnp.arrays(np.float64, (n, 3), elements=any_doubles)) if with_normals else None
    colours = data.draw(hnp.arrays(np.float64, (n, 3), elements=colour_values)) if with_colours else None
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(points)
    arrays = [points]
    if normals is not None:
        cloud.normals = o3d.utility.Vector3dVector(normals)
        arrays.append(normals)
    if colours is not None:
        cloud.colors = o3d.utility.Vector3dVector(colours)
        arrays.append(colours)
    expected, native, source = tmp_path / "open3d.pcd", tmp_path / "native.pcd", tmp_path / "in.bin"
    for path in (expected, native):
        path.unlink(missing_ok=True)
    written = o3d.io.write_point_cloud(str(expected), cloud)
    source.write_bytes(b"".join(a.tobytes() for a in arrays))
    (answer,) = driver.ask("pcd_write %d %d %d %s %s" % (n, normals is not None, colours is not None,
                                                       source, native))
    event("%d points" % min(n, 2) + (" normals" if with_normals else "") + (" colours" if with_colours else ""))
    assert answer == ("written" if written else "no file")
    if written:
        assert native.read_bytes() == expected.read_bytes()
    else:
        assert not expected.exists() and not native.exists()


# The PCD reader against the library's own: random field orders, types and
# sizes of x y z, normals, a colour as rgb or rgba (F or U), fields that the
# cloud does not take, binary or ascii data with NaN, infinities and values
# at the ends of each type.
COORDINATE_TYPES = [("F", 4, "<f4"), ("I", 1, "<i1"), ("I", 2, "<i2"), ("I", 4, "<i4"),
                    ("U", 1, "<u1"), ("U", 2, "<u2"), ("U", 4, "<u4")]


def column_values(dtype, n):
    info = np.finfo(dtype) if dtype.kind == "f" else np.iinfo(dtype)
    if dtype.kind == "f":
        values = st.one_of(st.floats(width=32, allow_nan=True, allow_infinity=True),
                           st.sampled_from([float(info.max), float(info.tiny), 2.0 ** -149, -0.0]))
    else:
        values = st.integers(int(info.min), int(info.max))
    return hnp.arrays(dtype, n, elements=values)


@st.composite
def pcd_clouds(draw):
    n = draw(st.integers(1, 12))
    data = draw(st.sampled_from(["binary", "ascii"]))
    fields = [(name, draw(st.sampled_from(COORDINATE_TYPES))) for name in "xyz"]
    if draw(st.booleans()):
        fields += [(name, ("F", 4, "<f4")) for name in ("normal_x", "normal_y", "normal_z")]
    if draw(st.booleans()):
        fields.append((draw(st.sampled_from(["rgb", "rgba"])),
                       draw(st.sampled_from([("F", 4, "<f4"), ("U", 4, "<u4")]))))
    for k in range(draw(st.integers(0, 2))):
        fields.append(("extra%d" % k, draw(st.sampled_from(COORDINATE_TYPES + [("F", 8, "<f8")]))))
    fields = draw(st.permutations(fields))
    rows = np.zeros(n, dtype=[(name, t[2]) for name, t in fields])
    for name, (_, _, dtype) in fields:
        if name in ("rgb", "rgba"):
            packed = draw(hnp.arrays(np.uint32, n, elements=st.integers(0, 2**32 - 1)))
            if data == "ascii" or dtype == "<f4":
                # Text keeps a float's value, not a NaN's bits: no NaN colours.
                packed[(packed >> 23 & 255) == 255] &= 0x00FFFFFF
            rows[name] = packed.view(dtype)
        else:
            rows[name] = draw(column_values(np.dtype(dtype), n))
    head = ("VERSION .7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\nWIDTH %d\nHEIGHT 1\n"
            "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA %s\n" % (
                " ".join(f for f, _ in fields), " ".join(str(t[1]) for _, t in fields),
                " ".join(t[0] for _, t in fields), " ".join("1" for _ in fields), n, n, data))
    if data == "binary":
        body = rows.tobytes()
    else:
        body = "".join(" ".join(repr(float(v)) if rows.dtype[k].kind == "f" else str(int(v))
                                for k, v in enumerate(row)) + "\n" for row in rows.tolist()).encode()
    return head.encode() + body


@SETTINGS
@given(pcd_clouds())
def test_pcd_reader(driver, tmp_path, text):
    path, out = tmp_path / "cloud.pcd", tmp_path / "cloud.arrays"
    path.write_bytes(text)
    (answer,) = driver.ask("pcd_read %s %s" % (path, out))
    assert answer.startswith("ok "), answer
    n, with_normals, with_colours = (int(w) for w in answer.split()[1:])
    ours = np.fromfile(out, dtype=np.float64).reshape(-1, n, 3)
    cloud = o3d.io.read_point_cloud(str(path))
    theirs = [np.asarray(cloud.points)]
    if with_normals:
        theirs.append(np.asarray(cloud.normals))
    if with_colours:
        theirs.append(np.asarray(cloud.colors))
    assert (cloud.has_normals(), cloud.has_colors()) == (bool(with_normals), bool(with_colours))
    event(text.split(b"DATA ")[1].split(b"\n")[0].decode() + (" normals" if with_normals else "")
          + (" colours" if with_colours else ""))
    assert len(ours) == len(theirs)
    for a, b in zip(ours, theirs):
        assert a.view(np.uint64).tolist() == b.view(np.uint64).tolist()
