"""Property tests: get_R_T, get_RGB and cvt_points called with arguments
drawn from many types, shapes, strides, dtypes and values (NaN, infinities,
huge and tiny numbers included), once as they come and once with `np`
rebound to a forwarding object, which forces the reference path. Both must
give the same outcome: the same values (bit-equal, or within a few units of
rounding where the native path sums in another order), dtypes and shapes,
the same warnings, or the same exception type, never one without a
message.

The cases are the same on every run (derandomized), so that CI is
repeatable; CAMERA_API_PROPERTY_EXAMPLES=N runs N fresh random cases per
test instead, to search further."""
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import event as hypothesis_event
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import camera_api
from conftest import Forward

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
        st.sampled_from([None, "12", "ten", b"1", [1.0], (), object()]),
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
    st.sampled_from([[0] * 5, 5, None, "abcdef"]),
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
def test_edge_coordinates_warn_as_numpy_does(cam, value, under, count):
    # Whether numpy's product warns of a denormal depends on the BLAS kernel
    # it picks (one point: a matrix-vector product, which rounds each
    # product); the native path falls back wherever it might.
    points = np.full((count, 3), 100.0)
    points[count // 2, 1] = value
    with np.errstate(under=under):
        native, reference = on_both_paths(lambda: cam.cvt_points([1, 2, 3, 4, 5, 6], points, 1))
    assert native[-1] == reference[-1]
    assert_same_outcome(native, reference, same_points)


@pytest.mark.parametrize("extra", [0, 5, -2.5])
def test_cvt_points_of_plain_float_captures_takes_the_native_path(cam, extra):
    # A control for the property above: plain captures must not all fall back.
    points = np.random.default_rng(1).uniform(-800, 800, (101, 3))
    points[::7] = np.nan
    out = cam.cvt_points([350.5, -120.25, 610.0, 12.5, -33.0, 147.0], points, extra)
    assert out.flags.owndata and out.flags.c_contiguous
