"""The kernels (src/kernels/, plain C++), compiled from the module's own
sources with the machine's C++ compiler and driven over tables of cases:
the pose transform, the point transform and the test that decides when it
may stand in for numpy, the channel split, the PCD header arithmetic and the
version check. Where the compiler has them, the drivers are built with
AddressSanitizer and UndefinedBehaviorSanitizer, so a read outside a header's
bytes or an undefined operation fails the case."""
import struct
import subprocess

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import DEFAULT_MATRIX, TESTS, compile_driver, pcd_file, rgb_float
from support import exact_poses
from transcribed import transcribed_R_T


@pytest.fixture(scope="module")
def kernels(kernel_driver):
    """Sends lines of cases to the kernel driver; gives its lines back."""
    def run(*lines):
        out = subprocess.run([str(kernel_driver)], input="".join(line + "\n" for line in lines),
                             capture_output=True, text=True, check=True).stdout
        return out.splitlines()

    return run


def floats(line):
    return [float.fromhex(word) if word not in ("nan", "-nan") else float("nan")
            for word in line.split()]


def bits(value, dtype):
    """The hex text of a value's bits as the given numpy dtype."""
    raw = np.array([value], dtype=dtype).view({1: np.uint8, 2: np.uint16, 4: np.uint32,
                                              8: np.uint64}[np.dtype(dtype).itemsize])
    return "%x" % int(raw[0])


def from_bits(pattern):
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]


# ---------------------------------------------------------------------------
# Pose transform

EPS = 6.123233995736766e-17  # cos(90 degrees)


@pytest.mark.parametrize("pose, R, t", exact_poses(EPS))
def test_pose_examples_exactly(kernels, pose, R, t):
    (line,) = kernels("pose " + " ".join(float(v).hex() for v in pose))
    expected = np.eye(4)
    expected[:3, :3] = R
    expected[:3, 3] = t
    assert floats(line) == expected.ravel().tolist()


def test_pose_rotation_order_and_agreement_with_numpy(kernels):
    (line,) = kernels("pose 1 2 3 90 90 0")
    np.testing.assert_allclose(np.reshape(floats(line), (4, 4))[:3, :3],
                               [[0, 1, 0], [0, 0, -1], [-1, 0, 0]], rtol=0, atol=1e-15)
    rng = np.random.default_rng(5)
    poses = np.column_stack([rng.uniform(-2000, 2000, (300, 3)), rng.uniform(-1080, 1080, (300, 3))])
    lines = kernels(*("pose " + " ".join(v.hex() for v in pose) for pose in poses.tolist()))
    for pose, line in zip(poses.tolist(), lines):
        T = np.reshape(floats(line), (4, 4))
        expected = transcribed_R_T(*pose)
        np.testing.assert_allclose(T[:3, :3], expected[:3, :3], rtol=0, atol=2 * np.finfo(float).eps)
        assert T[:, 3].tolist() == expected[:, 3].tolist()


# ---------------------------------------------------------------------------
# Point transform

IDENTITY = np.eye(4).ravel().tolist()


def np_name(dtype):
    """The driver's name of a dtype: its kind (f, i or u) and bits."""
    return "%s%d" % (np.dtype(dtype).kind, 8 * np.dtype(dtype).itemsize)


def points_case(dtype, layout, values, *, T=IDENTITY, H=IDENTITY, z_offset=0.0):
    coordinates = " ".join(bits(v, dtype) for v in values)
    return "points %s %s %d %s %s %s %s" % (
        np_name(dtype), layout, len(values) // 3, float(z_offset).hex(),
        " ".join(float(v).hex() for v in T), " ".join(float(v).hex() for v in H), coordinates)


def result(line):
    """(verdict where underflow counts, where it does not), points."""
    strict, lenient, *values = line.split()
    return (strict, lenient), np.reshape(floats(" ".join(values)), (-1, 3))


@pytest.mark.parametrize("layout", ["packed", "strided"])
def test_points_are_transformed_with_the_external_axis_on_z(kernels, layout):
    T = np.array(transcribed_R_T(10, -20, 30, 15, -25, 35))
    H = np.array([[0.0, -1.0, 0.0, 5.0], [1.0, 0.0, 0.0, -7.0], [0.0, 0.0, 1.0, 100.0],
                  [0.0, 0.0, 0.0, 1.0]])
    # five points: two pairs and the odd one the packed path does alone
    points = np.array([[1.0, 2.0, 3.0], [-4.5, 0.0, 600.0], [np.nan, np.nan, np.nan],
                       [250.0, -125.0, 8.0], [0.5, 0.25, -0.125]])
    (line,) = kernels(points_case("float64", layout, points.ravel().tolist(),
                                  T=T.ravel(), H=H.ravel(), z_offset=12.5))
    verdict, out = result(line)
    assert verdict == ("safe", "safe")
    expected = (T @ H @ np.column_stack([points, np.ones(5)]).T).T[:, :3]
    expected[:, 2] += 12.5
    np.testing.assert_array_equal(np.isnan(out), np.isnan(expected))
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=1e-12)


TINY, HUGE = 2.0 ** -200, 2.0 ** 200
QUIET_NAN = float("nan")
SIGNALLING_NAN = from_bits(0x7FF0000000000001)
UNSAFE = [HUGE, -HUGE, np.inf, -np.inf, SIGNALLING_NAN, from_bits(0xFFF7FFFFFFFFFFFF)]
# Unsafe only where underflow counts: all that can come of them.
TOO_SMALL = [np.nextafter(TINY, 0), -np.nextafter(TINY, 0), 1e-300, 5e-324,
             from_bits(0x000FFFFFFFFFFFFF), from_bits(0x8000000000000001)]
SAFE = [0.0, -0.0, 1.0, -123.5, TINY, -TINY, np.nextafter(HUGE, 0), QUIET_NAN, -QUIET_NAN,
        from_bits(0x7FF8000000000001)]


@pytest.mark.parametrize("layout", ["packed", "strided"])
@pytest.mark.parametrize("where", range(9), ids=lambda i: "coordinate %d" % i)
def test_the_safe_range_of_float64_coordinates(kernels, layout, where):
    # Three points: the packed path takes the first two together and the
    # third alone, so `where` puts the value in every lane once.
    lines = []
    for value in SAFE + TOO_SMALL + UNSAFE:
        values = [1.0] * 9
        values[where] = value
        lines.append(points_case("float64", layout, values))
    verdicts = [tuple(line.split()[:2]) for line in kernels(*lines)]
    assert verdicts == ([("safe", "safe")] * len(SAFE) + [("unsafe", "safe")] * len(TOO_SMALL)
                        + [("unsafe", "unsafe")] * len(UNSAFE))


@pytest.mark.parametrize("dtype, safe, unsafe", [
    ("float32", [0.0, 1e-45, 3.4e38, np.float32("nan")], [np.inf, -np.inf]),
    ("int64", [0, -2 ** 63, 2 ** 63 - 1], []),
    ("uint64", [0, 2 ** 64 - 1], []),
    ("int8", [-128, 127], []),
    ("uint16", [65535], []),
])
def test_the_safe_range_of_other_types_and_their_widening(kernels, dtype, safe, unsafe):
    lines = [points_case(dtype, layout, [v, 1, 2]) for v in safe + unsafe
             for layout in ("packed", "strided")]
    results = [result(line) for line in kernels(*lines)]
    assert ([verdict for verdict, _ in results]
            == [("safe", "safe")] * 2 * len(safe) + [("unsafe", "unsafe")] * 2 * len(unsafe))
    for (verdict, out), v in zip(results, [v for v in safe for _ in (0, 1)]):
        widened = np.array([v, 1, 2], dtype=dtype).astype(np.float64)
        assert np.array_equal(out[0], np.eye(4)[:3] @ np.append(widened, 1.0), equal_nan=True)


def test_a_float32_signalling_nan_is_unsafe(kernels):
    signalling = "%x" % 0x7F800001
    line = points_case("float32", "packed", [0.0, 1.0, 2.0]).rsplit(" ", 3)[0]
    (out,) = kernels(line + " %s 1 2" % signalling)
    assert out.split()[:2] == ["unsafe", "unsafe"]


ISAS = ["scalar", "sse2", "avx2"]


@pytest.fixture(scope="module")
def avx2(kernels):
    if kernels("isa") != ["avx2"]:
        pytest.skip("this processor or compiler has no AVX2")


def on(isa, case):
    return case.replace("points ", "points_on %s " % isa, 1)


def spread(rng, n):
    """n values of every magnitude the safe range holds, some NaN."""
    values = rng.standard_normal(n) * 10.0 ** rng.uniform(-40, 40, n)
    values[rng.random(n) < 0.1] = np.nan
    return values.tolist()


def test_every_instruction_set_gives_the_same_bits(kernels, avx2):
    rng = np.random.default_rng(11)
    T = transcribed_R_T(123.25, -45.5, 980.0, 31.0, -72.5, 160.0).ravel()
    H = np.array(DEFAULT_MATRIX, dtype=float).ravel()
    cases = [points_case("float64", "packed", spread(rng, 3 * count), T=T, H=H, z_offset=z)
             for count in range(14) for z in (0.0, -7.125)]  # every split into 4, 2 and 1
    # One value outside the safe range, in each lane of three quads.
    for where in range(36):
        for value in TOO_SMALL[:2] + UNSAFE[:4] + [QUIET_NAN]:
            values = spread(rng, 36)
            values[where] = value
            cases.append(points_case("float64", "packed", values, T=T, H=H))
    lines = kernels(*(on(isa, case) for case in cases for isa in ISAS))
    for k, case in enumerate(cases):
        scalar, sse2, avx = lines[3 * k:3 * k + 3]
        assert scalar == sse2 == avx, case
    # Stored past the caches (into memory 32-, 16- and 8-byte aligned: the
    # last is not streamed) and converted in place with the check for lost
    # points, in parts that split quads: the same verdicts and bits.
    ways = [lambda isa, case, shift=shift: streamed(isa, shift, case) for shift in (0, 16, 8)]
    ways += [lambda isa, case, part=part: in_place(isa, part, case) for part in (5, 64)]
    for way in ways:
        got = kernels(*(way(isa, case) for case in cases for isa in ISAS))
        for k, case in enumerate(cases):
            for line in got[3 * k:3 * k + 3]:
                assert line.split(" lost ")[0] == lines[3 * k], case


def streamed(isa, shift, case):
    return case.replace("points ", "points_streamed %s %d " % (isa, shift), 1)


def in_place(isa, part, case):
    return case.replace("points ", "points_in_place %s %d " % (isa, part), 1)


@pytest.mark.parametrize("layout", ["packed", "strided"])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_a_conversion_in_place_counts_the_points_it_lost(kernels, layout, dtype):
    # A transform that overflows large coordinates: finite points lost
    # across blocks of the check and parts of the conversion, NaN points
    # (no loss) among them. The counts are those of the separate check on
    # the points before and after.
    rng = np.random.default_rng(13)
    count = 1300
    values = rng.uniform(-10.0, 10.0, (count, 3))
    values[[3, 511, 512, 1299]] = [[1e30, 0, 0], [0, -1e30, 0], [0, 0, 1e30], [1e30, 1e30, 0]]
    values[[0, 700]] = np.nan
    # One coordinate not finite, in each place of a pair of rows.
    values[4, 1] = values[5, 1] = values[6, 2] = values[9, 2] = np.nan
    values[7, 0] = values[10, 0] = np.nan
    values[11, 1] = -np.inf
    T = np.diag([1e290, 1e290, 1e290, 1.0]).ravel()
    case = points_case(dtype, layout, values.ravel().tolist(), T=T)
    (once,) = kernels(case)
    converted = np.reshape(floats(" ".join(once.split()[2:])), (-1, 3))
    halves = [" ".join([np_name(t), layout] + [bits(v, t) for v in points.ravel()])
              for t, points in ((dtype, values), ("float64", converted))]
    (separate,) = kernels("lost %d %s %s" % (count, *halves))
    assert separate.split() == ["4", "1291", "3"]
    for isa in ISAS:
        for part in (1, 700, count):
            (line,) = kernels(in_place(isa, part, case))
            points, lost = line.split(" lost ")
            assert points == once
            assert lost.split() == separate.split(), (isa, part)


def test_cvt_points_gives_the_sse2_kernels_bits(kernels, avx2, cam):
    rng = np.random.default_rng(12)
    pose = [410.5, -233.0, 655.25, -170.0, 12.5, 95.0]
    T = camera_api.get_R_T(*pose).ravel()
    H = np.asarray(cam.eye_hand_matrix, dtype=float).ravel()
    for count in (1, 7, 4096 + 3, 20000):
        points = np.reshape(spread(rng, 3 * count), (count, 3))
        got = cam.cvt_points(pose, points, 2.5)
        (line,) = kernels(on("sse2", points_case("float64", "packed", points.ravel().tolist(),
                                                 T=T, H=H, z_offset=2.5)))
        verdict, expected = result(line)
        assert verdict == ("safe", "safe")
        assert got.view(np.uint64).tolist() == np.asarray(expected).view(np.uint64).tolist()


# ---------------------------------------------------------------------------
# Points a conversion made non-finite

NAN, INF = float("nan"), float("inf")
# Finite as captured: rows 0, 2, 3 and 4; one coordinate is enough to make
# a row non-finite.
CAPTURED = [[1, 2, 3], [NAN, NAN, NAN], [4, 5, 6], [7, 8, 9], [1, 1, 1], [1, NAN, 3], [0, 0, -INF]]


@pytest.mark.parametrize("types", [("float64", "float64"), ("float32", "float64"),
                                   ("float64", "float32")])
@pytest.mark.parametrize("layouts", [("packed", "packed"), ("strided", "packed"),
                                     ("packed", "strided")])
def test_points_lost_by_a_conversion(kernels, types, layouts):
    def row(i, value):
        converted = [[v + 10 for v in p] for p in CAPTURED]
        converted[i] = value
        return converted

    cases = [
        ([[v + 10 for v in p] for p in CAPTURED], (0, 4, 0)),  # NaN stays NaN: no loss
        (row(2, [5, 6, INF]), (1, 4, 2)),
        (row(0, [NAN, 0, 0]), (1, 4, 0)),
        (row(5, [0, 0, 0]), (0, 4, 0)),                        # finite now, fine too
        ([[NAN] * 3] * 3 + [[0, -INF, 0]] + [[NAN] * 3] * 3, (4, 4, 0)),
    ]
    lines = []
    for after, _ in cases:
        halves = [" ".join([np_name(dtype), layout] + [bits(v, dtype) for p in points for v in p])
                  for dtype, layout, points in zip(types, layouts, (CAPTURED, after))]
        lines.append("lost %d %s %s" % (len(CAPTURED), *halves))
    got = [tuple(int(w) for w in line.split()) for line in kernels(*lines)]
    # The finite points are counted for the message of a loss only.
    assert [(n, finite if n else None, first) for n, finite, first in got] == [
        (n, finite if n else None, first) for _, (n, finite, first) in cases]


def test_points_lost_past_the_first_blocks(kernels):
    # The check goes block by block: losses after the first blocks, NaN
    # points (no loss) in a block of their own and beside a loss.
    captured = [[i, -i, 0.5 * i] for i in range(300)]
    for i in (70, 71, 200):
        captured[i] = [NAN] * 3
    converted = [[v + 1 for v in p] for p in captured]
    for i in (130, 201, 299):
        converted[i] = [0, INF, 0]
    halves = [" ".join([np_name("float64"), "packed"] + [bits(v, "float64") for p in points for v in p])
              for points in (captured, converted)]
    (line,) = kernels("lost %d %s %s" % (len(captured), *halves))
    assert tuple(int(w) for w in line.split()) == (3, 297, 130)


# ---------------------------------------------------------------------------
# Channel split

def test_channels(kernels):
    values = [0xFF102030, 0x00FFFFFF, 0xFFFFFFFF, 0x80000000, 0xFF, 0, 0x11223344]
    (line,) = kernels("channels " + " ".join(str(v) for v in values))
    got = np.reshape([int(w) for w in line.split()], (-1, 4))
    expected = [((v >> 16) & 255, (v >> 8) & 255, v & 255, (v >> 24) & 255) for v in values]
    assert got.tolist() == [list(e) for e in expected]


# ---------------------------------------------------------------------------
# PCD header arithmetic

def header(*lines):
    return ("\n".join(lines) + "\n").encode()


GOOD = ["VERSION .7", "FIELDS x y z rgb", "SIZE 4 4 4 4", "TYPE F F F U", "COUNT 1 1 1 1",
        "WIDTH 640", "HEIGHT 480", "VIEWPOINT 0 0 0 1 0 0 0", "POINTS 307200"]


@pytest.mark.parametrize("text, expected", [
    (header(*GOOD, "DATA binary"), "binary 307200 16"),
    (header(*GOOD, "DATA ascii"), "ascii 307200 16"),
    (header(*GOOD, "DATA binary_compressed"), "binary_compressed 307200 16"),
    # no POINTS line: WIDTH x HEIGHT
    (header(*[l for l in GOOD if not l.startswith("POINTS")], "DATA binary"), "binary 307200 16"),
    # no HEIGHT line: 1
    (header(*[l for l in GOOD if not l.startswith("HEIGHT")][:-1], "POINTS 640", "DATA binary"),
     "binary 640 16"),
    # no COUNT line: one of each; counts multiply the sizes
    (header("FIELDS x y z", "SIZE 8 8 8", "TYPE F F F", "WIDTH 3", "HEIGHT 1", "DATA binary"), "binary 3 24"),
    (header("FIELDS n", "SIZE 4", "TYPE F", "COUNT 33", "WIDTH 2", "HEIGHT 1", "DATA binary"), "binary 2 132"),
    (header("# a comment", "   ", "FIELDS x", "SIZE 4", "TYPE F", "WIDTH 0", "POINTS 0", "DATA ascii"), "ascii 0 4"),
    (header("COLUMNS x", "SIZE 4", "TYPE F", "WIDTH 1", "POINTS 1", "DATA ascii"), "ascii 1 4"),
    (header(*GOOD[:5], "WIDTH 18446744073709551615", "HEIGHT 1", "POINTS 18446744073709551615",
            "DATA binary"), "binary 18446744073709551615 16"),
    # malformed: each says why
    (header(*GOOD), "incomplete: does not end"),                    # no DATA line
    (header(*GOOD, "DATA binary")[:-1], "incomplete: does not end"),  # DATA line not ended
    (header("FIELDS x y z"), "incomplete: does not end"),
    (b"", "incomplete: does not end"),
    (header(*GOOD, "DATA json"), "invalid: 'DATA json'"),
    (header(*GOOD, "DATA"), "invalid: 'DATA'"),
    (header(*GOOD, "DATA ascii-1.722589 -0.143634 -0.216288"), "invalid: 'DATA ascii-1.722589"),
    (header(*GOOD, "DATA binary extra"), "invalid: 'DATA binary extra'"),
    (header("FIELDS x y", "SIZE 4 4", "COUNT 1", "DATA binary"), "invalid: COUNT line lists 1 values for 2"),
    (header("FIELDS x", "SIZE 4 x", "DATA binary"), "invalid: SIZE line lists 2 values for 1"),
    (header("FIELDS x y", "SIZE 4 x", "DATA binary"), "invalid: SIZE of field 'y' is 'x'"),
    (header("FIELDS x y", "SIZE 4 -4", "DATA binary"), "invalid: SIZE of field 'y' is '-4'"),
    (header("FIELDS x", "SIZE 3", "DATA binary"), "invalid: field 'x' has SIZE 3"),
    (header("FIELDS x", "SIZE 2", "TYPE F", "WIDTH 1", "HEIGHT 1", "DATA binary"), "invalid: field 'x' is F 2"),
    (header("FIELDS x", "SIZE 4", "TYPE X", "DATA binary"), "invalid: field 'x' has TYPE 'X'"),
    (header("FIELDS x", "SIZE 4", "TYPE FF", "DATA binary"), "invalid: field 'x' has TYPE 'FF'"),
    (header("FIELDS x", "SIZE 4", "TYPE F", "COUNT 0", "DATA binary"), "invalid: field 'x' has COUNT 0"),
    (header("FIELDS x y x", "DATA binary"), "invalid: names field 'x' twice"),
    (header("FIELDS", "DATA binary"), "invalid: names no field"),
    (header("SIZE 4", "DATA binary"), "invalid: SIZE line comes before its FIELDS"),
    (header(*GOOD[:4], "WIDTH 2", "DATA binary"), "invalid: neither a HEIGHT nor a POINTS"),
    (header(*GOOD[1:3], "WIDTH 2", "HEIGHT 1", "DATA binary"), "invalid: no TYPE line"),
    (header(*GOOD[1:2], "TYPE F F F U", "WIDTH 2", "HEIGHT 1", "DATA binary"), "invalid: no SIZE line"),
    (header(*GOOD[1:4], "HEIGHT 1", "DATA binary"), "invalid: no WIDTH line"),
    # lines out of the format's order, or twice: laxer readers shift the
    # fields or take another number of points
    (header(*GOOD[:2], "COUNT 1 1 1 1", "SIZE 4 4 4 4", "TYPE F F F U", *GOOD[5:], "DATA binary"),
     "invalid: SIZE line comes after its COUNT line"),
    (header(*GOOD[:5], "POINTS 4", "WIDTH 2", "HEIGHT 1", "DATA binary"),
     "invalid: WIDTH line comes after its POINTS line"),
    (header(*GOOD[:5], "WIDTH 2", "HEIGHT 1", "POINTS 4", "DATA binary"),
     "invalid: POINTS 4, but WIDTH x HEIGHT is 2"),
    (header(*GOOD[:3], "SIZE 4 4 4 4", *GOOD[3:], "DATA binary"), "invalid: two SIZE lines"),
    (header(*GOOD[:3], "SIZEX 4 4 4 4", *GOOD[3:], "DATA binary"), "invalid: a line 'SIZEX'"),
    # a reader that takes lines as C strings ends them at a NUL: field
    # 'rgb\0' would be its colour
    (header(GOOD[0], GOOD[1] + "\0", *GOOD[2:], "DATA binary"), "invalid: line 2 holds a NUL byte"),
    (header("# a\0b", *GOOD, "DATA binary"), "invalid: line 1 holds a NUL byte"),
    (header(*GOOD[:7], "VIEWPOINT 0 0 0 1 0 0", *GOOD[8:], "DATA binary"), "invalid: no 7 numbers"),
    (header(*GOOD[:7], "VIEWPOINT 0 0 0 1 0 0 0 0 0", *GOOD[8:], "DATA binary"), "invalid: no 7 numbers"),
    (header(*GOOD[:7], "VIEWPOINT x 0 0 1 0 0 0 0", *GOOD[8:], "DATA binary"), "invalid: no 7 numbers"),
    (header(*GOOD[:5], "WIDTH 2 2", *GOOD[6:], "DATA binary"), "invalid: WIDTH line holds no single"),
    (header(*GOOD[:5], "WIDTH", *GOOD[6:], "DATA binary"), "invalid: WIDTH line holds no single"),
    (header(*GOOD[:5], "WIDTH +2", *GOOD[6:], "DATA binary"), "invalid: WIDTH line holds no single"),
    (header(*GOOD[:8], "POINTS 18446744073709551616", "DATA binary"), "invalid: POINTS line holds no"),
    (header("FIELDS x y", "SIZE 8 8", "TYPE F F", "COUNT 18446744073709551615 2", "WIDTH 1",
            "HEIGHT 1", "DATA binary"), "invalid: more bytes than 64 bits"),
    (header("FIELDS x", "SIZE 4", "TYPE F", "WIDTH 4294967296", "HEIGHT 4294967296", "DATA binary"),
     "invalid: WIDTH x HEIGHT is more than 64 bits"),
])
def test_pcd_headers(kernels, text, expected):
    (line,) = kernels("pcd " + text.hex())
    if expected.startswith(("invalid", "incomplete")):
        verdict, fragment = expected.split(": ", 1)
        assert line.startswith(verdict + ": ") and fragment in line
    else:
        assert line.split(" |")[0] == "%s %d" % (expected, len(text))


def test_a_pcd_header_in_full(kernels):
    text = header("# written by a tool", "VERSION 0.7", "FIELDS x y z _ descriptor rgb",
                  "SIZE 4 4 4 1 8 4", "TYPE F F F U F U", "COUNT 1 1 1 3 2 1", "WIDTH 2", "HEIGHT 3",
                  "VIEWPOINT 1.5 -2 3e2 0.5 0.5 0.5 0.5", "POINTS 6", "DATA binary")
    (line,) = kernels("pcd " + text.hex())
    layout, fields, grid, version = line.split(" | ")
    assert layout == "binary 6 35 %d" % len(text)
    assert fields.split() == ["x", "F", "4", "1", "0", "y", "F", "4", "1", "4", "z", "F", "4", "1", "8",
                              "_", "U", "1", "3", "12", "descriptor", "F", "8", "2", "15",
                              "rgb", "U", "4", "1", "31"]
    assert grid.split() == ["2", "3", "1.5", "-2", "300", "0.5", "0.5", "0.5", "0.5"]
    assert version == "0.7"


XYZ = ["VERSION .7", "FIELDS x y z", "SIZE 4 4 4", "TYPE F F F", "COUNT 1 1 1"]


def xyz_header(points, data, *, fields=None):
    lines = list(fields or XYZ) + ["WIDTH %d" % points, "HEIGHT 1", "POINTS %d" % points, "DATA " + data]
    return header(*lines)


def typed_header(points, data, sizes, types, names="x y z", counts=None):
    fields = ["FIELDS " + names, "SIZE " + sizes, "TYPE " + types]
    if counts:
        fields.append("COUNT " + counts)
    return xyz_header(points, data, fields=fields)


def compressed(points, compressed_size, uncompressed_size, block):
    return xyz_header(points, "binary_compressed") + struct.pack("<II", compressed_size,
                                                                 uncompressed_size) + block


def long_row(descriptor):
    """A header of x y z and a descriptor of that many values, and one row
    of 2 * descriptor + 5 characters."""
    return (typed_header(1, "ascii", "4 4 4 4", "F F F F", names="x y z d", counts="1 1 1 %d" % descriptor)
            + b"1 2 3 " + b" ".join([b"1"] * descriptor) + b"\n")


# The data after a header against what the header declares, as Open3D's
# reader needs it and as the format alone does.
@pytest.mark.parametrize("text, open3d, plain", [
    (xyz_header(2, "ascii") + b"1 2 3\n-4.5e1 nan +6\n", "whole 2", None),
    (xyz_header(2, "ascii") + b"1 2 3\r\n\n  \n4 5 6\r\ntrailing words\n", "whole 2", None),
    (xyz_header(0, "ascii"), "whole 0", None),
    (xyz_header(2, "ascii") + b"1 2 3\n4 5 6", "refused: cut short: its header declares 2 rows of "
     "points, the file holds 1 whole rows and a row without its line end", None),
    (xyz_header(2, "ascii") + b"1 2 3\n", "refused: cut short: its header declares 2 rows of points, "
     "the file holds 1 whole rows", None),
    (xyz_header(2, "ascii") + b"1 2 3\n4 5\n6 7 8\n",
     "refused: malformed: row 2 holds 2 values, its header declares 3 a row", None),
    (xyz_header(2, "ascii") + b"1 2 3 4\n5 6 7\n",
     "refused: malformed: row 1 holds 4 values, its header declares 3 a row", None),
    (xyz_header(1, "ascii") + b"1 2 0x10\n", "refused: malformed: value 3 of row 1, '0x10', is no", None),
    (xyz_header(1, "ascii") + b"1 2 " + b"9" * 200 + b"\n", "refused: malformed: value 3 of row 1", None),
    (typed_header(1, "ascii", "4 4 4", "I I U") + b"1 -2 3\n", "whole 1", None),
    (typed_header(1, "ascii", "4 4 4", "I I U") + b"1 2 -3\n", "refused: malformed: value 3", None),
    (typed_header(1, "ascii", "4 4 4", "I I U") + b"1 2.5 3\n", "refused: malformed: value 2", None),
    # leading zeros: octal to Open3D, decimal to the format; not in reals
    (typed_header(1, "ascii", "4 4 4", "I I I") + b"0800 0 -0\n", "refused: not one Open3D's reader "
     "reads right: value 1 of row 1, '0800', has a leading zero, which it reads as octal", "whole 1"),
    (typed_header(1, "ascii", "4 4 4", "F F F") + b"0800 007.5 0\n", "whole 1", None),
    # rows over the 1023 characters Open3D reads as one
    (long_row(509), "whole 1", None),
    (long_row(510), "refused: not one Open3D's reader reads right: row 1 has 1025 characters, more "
     "than the 1023 it reads as one row", "whole 1"),
    (xyz_header(2, "binary") + bytes(24), "whole 2", None),
    (xyz_header(2, "binary") + bytes(30), "whole 2", None),
    (xyz_header(2, "binary") + bytes(23), "refused: cut short: its header declares 2 points of 12 "
     "bytes (24 bytes of data), the file holds 23 bytes of data", None),
    (compressed(2, 5, 24, b"abcde"), "whole 2", None),
    (compressed(2, 5, 24, b"abcdefgh"), "whole 2", None),
    (compressed(2, 5, 24, b"abcd"), "refused: cut short: its compressed block declares 5 bytes, the "
     "file holds 4 bytes of it", None),
    (compressed(2, 5, 0, b"abcde"), "refused: malformed: its compressed block declares 0 bytes "
     "uncompressed, its header 2 points of 12 bytes (24 bytes)", None),
    (compressed(2, 5, 23, b"abcde"), "refused: malformed: its compressed block declares 23", None),
    (compressed(2, 5, 25, b"abcde"), "refused: malformed: its compressed block declares 25", None),
    # a block's byte gives at most 88 (a 3-byte reference, 264 bytes)
    (compressed(22, 3, 264, b"abc"), "whole 22", None),
    (compressed(22, 2, 264, b"ab"), "refused: malformed: its compressed block of 2 bytes cannot "
     "hold the 264 bytes it declares", None),
    (compressed(10 ** 8, 5, 12 * 10 ** 8, b"abcde"), "refused: malformed: its compressed block of 5",
     None),
    (xyz_header(2, "binary_compressed") + b"\x05\0\0", "refused: cut short: its header declares a "
     "compressed block, the file ends 3 bytes into the block's 8-byte sizes", None),
    (compressed(400000000, 5, 0, b"abcde"), "refused: malformed: its header declares 400000000 points "
     "of 12 bytes, more than a compressed block holds", None),
])
@pytest.mark.parametrize("chunk", [1, 7, 1 << 16])
def test_pcd_data_against_its_header(kernels, text, open3d, plain, chunk):
    (as_open3d, as_format) = kernels("pcddata open3d %d %s" % (chunk, text.hex()),
                                     "pcddata none %d %s" % (chunk, text.hex()))
    verdict, reads = as_open3d.split("; ")
    assert verdict.startswith(open3d) and reads == "open3d reads it"
    assert as_format.startswith(plain or open3d)


@pytest.mark.parametrize("text, refusal", [
    (typed_header(1, "binary", "8 8 8", "F F F"), "cannot decode 8-byte fields (field 'x' is F 8)"),
    (typed_header(1, "binary_compressed", "4 4 8", "F F I"), "cannot decode 8-byte fields (field 'z' is I 8)"),
    (typed_header(1, "binary", "4 4 4 8", "F F F U", names="x y z normal_y"),
     "cannot decode 8-byte fields (field 'normal_y' is U 8)"),
    (typed_header(1, "ascii", "4 4 4 8", "F F F U", names="x y z rgb"),
     "cannot decode colours of 4 bytes only (field 'rgb' is U 8)"),
    (typed_header(1, "binary", "4 4 4 2", "F F F U", names="x y z rgba"), "colours of 4 bytes only"),
    (typed_header(1, "binary", "4 4", "F F", names="x y"), "not one Open3D's reader reads: it has no field 'z'"),
    (xyz_header(2 ** 31, "binary"), "counts points, row bytes and values up to 2147483647"),
    # it reads header lines in pieces of 1023 bytes: the rest of a longer
    # comment is a line of its own to it ("TYPE I I I" there retypes x y z)
    (xyz_header(1, "binary", fields=XYZ + ["# " + "a" * 1021 + "TYPE I I I"]),
     "reads header lines, each with its line end, in pieces of 1023 bytes, line 6 has 1033 before"),
    # and stops after the DATA line's piece: its '\n' must be in it, or
    # the data starts a byte early
    (xyz_header(1, "binary" + " " * 1012), "in pieces of 1023 bytes, line 9 has 1023 before"),
    (xyz_header(1, "binary", fields=XYZ + ["# " + "a" * 1020]), None),
    (xyz_header(1, "binary" + " " * 1011), None),
    # what it decodes: 8-byte fields in text, other fields of any size
    (typed_header(1, "ascii", "8 8 8", "F I U"), None),
    (typed_header(1, "binary", "4 2 1 8 8", "F I U F U", names="x y z timestamp intensity"), None),
    (xyz_header(2 ** 31 - 1, "binary"), None),
    # some of the normals, not all three: the reader ends the process
    (typed_header(1, "binary", "4 4 4 4", "F F F F", names="x y z normal_x"), "normal_x"),
    (typed_header(1, "ascii", "4 4 4 4 4", "F F F F F", names="normal_z x y normal_y z"), "normal_z"),
])
def test_what_open3d_reads_right(kernels, text, refusal):
    (line,) = kernels("pcddata open3d 0 " + text.hex())
    reads = line.split("; ")[1]
    if refusal is None:
        assert reads == "open3d reads it"
    else:
        assert reads.startswith("not one Open3D's reader reads") and refusal in reads


PLY = [b"ply", b"format binary_little_endian 1.0", b"comment by another tool",
       b"element vertex 7", b"property float x", b"property float y", b"property float z",
       b"property uchar intensity", b"element camera 1", b"property double f", b"end_header"]


def ply(*lines):
    return b"\n".join(lines) + b"\n"


@pytest.mark.parametrize("extension, points, text, expected", [
    # h: the header's size
    (".pcd", 0, header(*GOOD, "DATA binary"), ("bytes", lambda h: h + 4915200, 0, 307200)),
    (".pcd", 0, header(*GOOD, "DATA ascii"), ("line_ends", 307200, lambda h: h, 307200)),
    (".PCD", 0, header(*GOOD, "DATA binary_compressed") + bytes([16, 0, 0, 0, 99, 0, 0, 0]),
     ("bytes", lambda h: h + 8 + 16, 0, 307200)),
    # the compressed block's size is not in the head yet: at least its prefix
    (".pcd", 0, header(*GOOD, "DATA binary_compressed") + b"\x10",
     ("bytes", lambda h: h + 8, 0, 307200)),
    (".ply", 0, ply(*PLY), ("bytes", lambda h: h + 7 * 13 + 8, 0, 7)),
    (".ply", 0, ply(PLY[0], b"format ascii 1.0", *PLY[2:]), ("line_ends", 8, lambda h: h, 7)),
    (".ply", 0, ply(PLY[0], b"format ascii 1.0", b"element vertex 2", b"property float x",
                    b"element face 1", b"property list uchar int vertex_indices", b"end_header"),
     ("line_ends", 3, lambda h: h, 2)),
    (".xyz", 12, b"1 2 3\n", ("line_ends", 12, 0, 12)),
    (".xyzrgb", 5, b"", ("line_ends", 5, 0, 5)),
    (".pts", 0, b"4\r\n1 2 3 0 255 0 0\r\n", ("line_ends", 5, 0, 4)),
    # not whole, or no such format
    (".ply", 0, ply(*PLY[:-1]), "invalid"),
    (".ply", 0, ply(b"format ascii 1.0", *PLY[2:]), "invalid"),            # no "ply" line
    (".ply", 0, ply(PLY[0], b"format json 1.0", *PLY[2:]), "invalid"),
    (".ply", 0, ply(*PLY[:4], b"property complex x", b"end_header"), "invalid"),
    (".ply", 0, ply(*PLY[:4], b"property list uchar int i", b"end_header"), "invalid"),  # binary list
    (".ply", 0, ply(PLY[0], PLY[1], b"element vertex 18446744073709551615",
                    b"property double x", b"end_header"), "invalid"),     # overflows
    (".pts", 0, b"four\n", "invalid"),
    (".pts", 0, b"4", "invalid"),
    (".pts", 0, b"", "invalid"),                                      # no bytes, no memory
    (".obj", 3, b"v 1 2 3\n", "invalid"),
])
def test_what_a_whole_file_holds(kernels, extension, points, text, expected):
    (line,) = kernels("whole %s %d %s" % (extension, points, text.hex()))
    if expected == "invalid":
        assert line == "invalid"
        return
    end = b"end_header\n" if extension == ".ply" else b"DATA"
    header_size = text.index(b"\n", text.index(end)) + 1 if end in text else 0
    unit, at_least, start, declared = [v(header_size) if callable(v) else v for v in expected]
    assert line.split() == [unit, str(at_least), str(start), str(declared)]


def ascii_ply(*elements):
    """An ascii PLY header of (name, count, properties) elements."""
    lines = [b"ply", b"format ascii 1.0"]
    for name, count, properties in elements:
        lines.append(b"element %s %d" % (name, count))
        lines += [b"property " + p for p in properties]
    return ply(*lines, b"end_header")


# A fourth property of its own: red alone, which Open3D's reader misreads
# (it reads colours only where all three are there), is refused.
VERTEX = [b"float x", b"float y", b"float z", b"uchar intensity"]


# A capture's check before it is read, for the formats besides PCD; the
# data fed a byte at a time and in one piece.
@pytest.mark.parametrize("extension, text, expected", [
    (".ply", ascii_ply((b"vertex", 2, VERTEX)) + b"1 2 3 255\n4.5 -5 6e1 0\n", "whole 2"),
    (".ply", ascii_ply((b"vertex", 2, VERTEX), (b"face", 1, [b"list uchar int vertex_indices"]))
     + b"1 2 3 255\n\n4 5 6 0\n3 0 1 1\ntrailing\n", "whole 2"),
    (".ply", ascii_ply((b"vertex", 2, VERTEX), (b"face", 1, [b"list uchar int vertex_indices"]))
     + b"1 2 3 255\n4 5 6 0\n3 0 1\n", "refused: malformed: record 1 of element 'face' holds 3"),
    (".ply", ascii_ply((b"vertex", 2, VERTEX), (b"face", 1, [b"list uchar int vertex_indices"]))
     + b"1 2 3 255\n4 5 6 0\n", "refused: cut short: its header declares 2 vertices (3 records in all), "
     "the file holds 2 whole records"),
    (".ply", ascii_ply((b"vertex", 2, VERTEX)) + b"1 2 3 255\n4 5 6 0", "refused: cut short: its header "
     "declares 2 vertices (2 records in all), the file holds 1 whole records and one without its line end"),
    (".ply", ascii_ply((b"vertex", 2, VERTEX)) + b"1 2 3 255 7\n4 5 6 0\n", "refused: malformed: record 1"),
    (".ply", ascii_ply((b"vertex", 1, VERTEX)) + b"1 2 3 2.5\n", "refused: malformed: record 1 holds '2.5'"),
    (".ply", ascii_ply((b"vertex", 0, VERTEX)), "whole 0"),
    (".ply", ply(*PLY) + bytes(99), "whole 7"),
    (".ply", ply(*PLY) + bytes(98), "refused: cut short: its header declares 7 vertices (99 bytes of data "
     "in all), the file holds 98"),
    (".ply", ply(*PLY[:-1]), "incomplete"),
    (".ply", ply(*PLY[:4], b"property list uchar int i", b"end_header"), "refused: malformed: its PLY header"),
    # a vertex needs x, y and z, and a header line holds one property
    (".ply", ascii_ply((b"vertex", 2, [b"float x"])) + b"1\n2\n", "refused: malformed"),
    (".ply", ply(*PLY[:6], b"end_header") + bytes(56), "refused: malformed"),
    (".ply", ascii_ply((b"vertex", 2, [b"float x property float y", b"float z"])) + b"1 3\n4 6\n",
     "refused: malformed"),
    (".ply", ply(*PLY[:4], b"property float x property float y", *PLY[6:]) + bytes(99),
     "refused: malformed"),
    # x y z all declared, one line with a second property: binary data of
    # four values a vertex is long enough for the three
    (".ply", ply(*PLY[:4], b"property float x property float w", *PLY[5:]) + bytes(99 + 28),
     "refused: malformed"),
    (".xyz", b"1 2 3\n4 5 6\n", "whole 2"),
    (".xyz", b"1 2 3\n4 5 6", "refused: cut short: its last line, after 1 whole lines of points, has no line end"),
    (".xyz", b"1 2 3\n4 5\n", "refused: malformed: line 2 of points holds 2 values, not 3"),
    (".xyz", b"1 2 3\nfour 5 6\n", "refused: malformed: line 2 of points holds 'four'"),
    (".xyzn", b"1 2 3 0 0 1\n", "whole 1"),
    (".XYZRGB", b"1 2 3 0.5 0.5 1\n1 2 3\n", "refused: malformed: line 2 of points holds 3 values, not 6"),
    (".xyz", b"", "whole 0"),
    (".pts", b"2\n1 2 3 0 255 0 0\n4 5 6 0 0 0 0\nmore\n", "whole 2"),
    (".pts", b"2\n1 2 3\n", "refused: cut short: its first line declares 2 points, the file holds 1"),
    (".pts", b"2\n1 2 3\n4 5 6 7\n", "refused: malformed: line 2 of points holds 4 values, not 3"),
    (".pts", b"two\n", "refused: malformed: its first line is no count"),
    (".pts", b"", "refused: cut short: it ends before the line with its count"),
    (".obj", b"v 1 2 3\n", "refused: unknown format"),
])
@pytest.mark.parametrize("chunk", [1, 1 << 16])
def test_captures_of_the_other_formats(kernels, extension, text, expected, chunk):
    (line,) = kernels("capture %s %d %s" % (extension, chunk, text.hex()))
    assert line.startswith(expected)


@pytest.mark.parametrize("text, none", [
    (header(*GOOD[:5], "WIDTH 0", "HEIGHT 1", "POINTS 0", "DATA ascii"), True),
    (header(*GOOD, "DATA binary"), False),
    (ply(PLY[0], b"format ascii 1.0", b"element vertex 0", b"property float x", b"end_header"), True),
    (ply(*PLY), False),
    (b"", False),
    (b"0\n", False),
])
def test_which_heads_declare_no_points(kernels, text, none):
    (line,) = kernels("empty " + text.hex())
    assert line == ("no points" if none else "points")


# ---------------------------------------------------------------------------
# The load's version check

@pytest.fixture(scope="module")
def version_check(tmp_path_factory):
    exe = compile_driver(tmp_path_factory.mktemp("native"), "version_check",
                         [str(TESTS / "native" / "version_check.cpp")])

    def run(compiled, module_name, *versions):
        out = subprocess.run([str(exe), str(compiled[0]), str(compiled[1]), module_name, *versions],
                             check=True, capture_output=True, text=True).stdout
        return out.splitlines()

    return run


MISMATCH = "compile time Python version {} of module 'camera_api' does not match runtime version {}"


@pytest.mark.parametrize("compiled, running, expected", [
    ((3, 9), "3.9.18 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", "no warning"),
    ((3, 11), "3.11.7 (main)", "no warning"),
    ((3, 9), "3.10.13 (main)", MISMATCH.format("3.9", "3.10")),
    ((3, 9), "3.8.18", MISMATCH.format("3.9", "3.8")),
    ((3, 9), "4.0.0a1", MISMATCH.format("3.9", "4.0")),
    ((3, 9), "3.90.1", MISMATCH.format("3.9", "3.90")),   # two digits, not a prefix match
    ((3, 9), "garbled", MISMATCH.format("3.9", "0.0")),   # unreadable: warn, never pass quietly
])
def test_version_texts(version_check, compiled, running, expected):
    assert version_check(compiled, "camera_api", running) == [expected]


def test_module_name_is_cut_to_100_characters(version_check):
    (message,) = version_check((3, 9), "m" * 150, "3.10.0")
    assert message == MISMATCH.format("3.9", "3.10").replace("camera_api", "m" * 100)


# ---------------------------------------------------------------------------
# PCD writer: the bytes of the library's own writer

def native_pcd(kernels, folder, points, normals=None, colours=None):
    """The driver's PCD file of the cloud (float64 arrays), or None where it
    writes none."""
    arrays = [np.asarray(a, dtype=np.float64).reshape(-1, 3) for a in (points, normals, colours)
              if a is not None]
    source, target = folder / "arrays.bin", folder / "native.pcd"
    source.write_bytes(b"".join(a.tobytes() for a in arrays))
    target.unlink(missing_ok=True)
    (line,) = kernels("pcd_write %d %d %d %s %s" % (len(arrays[0]), normals is not None,
                                                    colours is not None, source, target))
    assert line in ("written", "no file")
    return target.read_bytes() if line == "written" else None


def open3d_pcd(folder, points, normals=None, colours=None):
    """What the library's writer writes for the same cloud, with its
    defaults, or None where it writes nothing and reports failure."""
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(np.asarray(points, dtype=np.float64).reshape(-1, 3))
    if normals is not None:
        cloud.normals = o3d.utility.Vector3dVector(np.asarray(normals, dtype=np.float64).reshape(-1, 3))
    if colours is not None:
        cloud.colors = o3d.utility.Vector3dVector(np.asarray(colours, dtype=np.float64).reshape(-1, 3))
    target = folder / "open3d.pcd"
    target.unlink(missing_ok=True)
    written = o3d.io.write_point_cloud(str(target), cloud)
    assert written == target.exists()
    return target.read_bytes() if written else None


def half_steps():
    """Colours at, just below and just above each half step of 1/255."""
    half = (np.arange(256) + 0.5) / 255
    return np.concatenate([half, np.nextafter(half, 0), np.nextafter(half, 1), np.arange(256) / 255])


SIGNALLING = from_bits(0x7FF0000000000001)
ODD_COORDINATES = [np.nan, -np.nan, SIGNALLING, from_bits(0xFFF80000DEADBEEF), np.inf, -np.inf,
                   -0.0, 0.0, 1e-40, -1.4e-45, 7e-46, 1e-46, 5e-324, 3.4028235e38,
                   3.4028235677973366e38, 1e39, -1e300, 1 + 2 ** -24, 1 + 2 ** -24 + 2 ** -52,
                   1 + 3 * 2 ** -24, 0.1]


PCD_CASES = ["no points", "no points with colours", "1 point", "1 point with colour",
             "1 point with normal", "normals and colours", "odd coordinates",
             "odd coordinates as normals, NaN points with colours",
             "colours off the byte grid and at half steps", "10^6 points, 20% NaN",
             "10^6 points with colours"]


@pytest.fixture(scope="module")
def pcd_clouds():
    """{case: (points, normals, colours)}, made once."""
    rng = np.random.default_rng(21)
    many = rng.uniform(-2000, 2000, (10**6, 3))
    many[rng.random(10**6) < 0.2] = np.nan
    off_grid = np.concatenate([half_steps(), rng.uniform(-0.5, 1.5, 3000),
                               [np.nan, np.inf, -np.inf, -0.0, 1e300, -1e300, 2.0]])
    off_grid = off_grid[:len(off_grid) // 3 * 3].reshape(-1, 3)
    odd = np.reshape(ODD_COORDINATES, (-1, 3))
    clouds = [
        (np.zeros((0, 3)), None, None),
        (np.zeros((0, 3)), None, np.zeros((0, 3))),
        ([[1, 2, 3]], None, None),
        ([[1, 2, 3]], None, [[0.1, 0.2, 0.3]]),
        ([[1, 2, 3]], [[0, 0, 1]], None),
        ([[1, 2, 3], [4, 5, 6]], [[0, 0, 1], [0.6, 0.8, 0]], [[1, 0.5, 0], [0, 1, 0.25]]),
        (odd, None, None),
        (odd, odd[::-1], np.full(odd.shape, 0.5)),
        (np.zeros(off_grid.shape), None, off_grid),
        (many, None, None),
        (many, None, rng.uniform(0, 1, many.shape)),
    ]
    return dict(zip(PCD_CASES, clouds))


@pytest.mark.parametrize("case", PCD_CASES)
def test_the_pcd_writer_writes_the_librarys_bytes(kernels, pcd_clouds, tmp_path, case):
    points, normals, colours = pcd_clouds[case]
    expected = open3d_pcd(tmp_path, points, normals, colours)
    got = native_pcd(kernels, tmp_path, points, normals, colours)
    if expected is None:
        assert got is None
        return
    assert got is not None and len(got) == len(expected)
    assert got == expected


# ---------------------------------------------------------------------------
# PCD reader: the arrays of the library's own reader

def native_read(kernels, path):
    """(answer, points, normals, colours) of the driver's read of the file;
    the arrays None where it has none or did not read it."""
    out = path.with_suffix(".arrays")
    (line,) = kernels("pcd_read %s %s" % (path, out))
    if not line.startswith("ok "):
        return line, None, None, None
    n, normals, colours = (int(w) for w in line.split()[1:])
    values = np.fromfile(out, dtype=np.float64).reshape(-1, n, 3) if n else np.zeros((3, 0, 3))
    return "ok", values[0], values[1] if normals else None, values[-1] if colours else None


def open3d_read(path):
    cloud = o3d.io.read_point_cloud(str(path))
    return (np.asarray(cloud.points), np.asarray(cloud.normals) if cloud.has_normals() else None,
            np.asarray(cloud.colors) if cloud.has_colors() else None)


def same_bits(a, b):
    if a is None or b is None:
        return a is None and b is None
    return a.shape == b.shape and a.view(np.uint64).tolist() == b.view(np.uint64).tolist()


READ_CASES = {
    "x y z": (["x", "y", "z"], [(1.5, -2.0, 3.25), (np.nan, np.nan, np.nan), (1e-45, -np.inf, 3e38)], {}),
    "fields in another order, others skipped": (
        ["rgb", "intensity", "z", "normal_z", "y", "normal_x", "x", "normal_y"],
        [(0x102030, 7.5, 3.0, 0.5, 2.0, 0.25, 1.0, 0.125), (0xFFFFFF, 0, -1, 0, -2, 1, -3, 0)],
        {"types": ["I", "f", "f", "f", "f", "f", "f", "f"]}),
    "rgb as F with its top byte set": (["x", "y", "z", "rgb"],
                                       [(1, 2, 3, rgb_float(0xFF102030)), (4, 5, 6, rgb_float(0x00FF00FF))], {}),
    "rgba as U": (["x", "y", "z", "rgba"], [(1, 2, 3, 0x80A0B0C0)], {"types": ["f", "f", "f", "I"]}),
    "integer coordinates": (["x", "y", "z"], [(-5, 250, 70000), (-32768, 0, -2**31)],
                            {"types": ["h", "B", "i"]}),
    "CRLF header and trailing bytes": (["x", "y", "z"], [(1, 2, 3)], {"end": "\r\n", "trailing": b"\0" * 5}),
}


@pytest.mark.parametrize("data", ["binary", "ascii"])
@pytest.mark.parametrize("case", list(READ_CASES))
def test_the_pcd_reader_reads_what_the_library_reads(kernels, tmp_path, case, data):
    fields, rows, options = READ_CASES[case]
    path = tmp_path / "cloud.pcd"
    path.write_bytes(pcd_file(fields, rows, data, **options))
    answer, *got = native_read(kernels, path)
    assert answer == "ok"
    for ours, theirs in zip(got, open3d_read(path)):
        assert same_bits(ours, theirs)


@pytest.mark.parametrize("mode", [{}, {"write_ascii": True}, {"compressed": True}])
@pytest.mark.parametrize("parts", ["points", "colours", "normals and colours"])
def test_the_pcd_reader_reads_the_librarys_own_files(kernels, tmp_path, mode, parts):
    rng = np.random.default_rng(31)
    cloud = o3d.geometry.PointCloud()
    points = rng.uniform(-1000, 1000, (5000, 3))
    points[::7] = np.nan
    cloud.points = o3d.utility.Vector3dVector(points)
    if "colours" in parts:
        cloud.colors = o3d.utility.Vector3dVector(rng.uniform(0, 1, (5000, 3)))
    if "normals" in parts:
        cloud.normals = o3d.utility.Vector3dVector(rng.uniform(-1, 1, (5000, 3)))
    path = tmp_path / "cloud.pcd"
    assert o3d.io.write_point_cloud(str(path), cloud, **mode)
    answer, *got = native_read(kernels, path)
    assert answer == "ok"
    for ours, theirs in zip(got, open3d_read(path)):
        assert same_bits(ours, theirs)


@pytest.mark.parametrize("mode", [{}, {"write_ascii": True}, {"compressed": True}])
def test_a_long_decode_pauses_now_and_then_gives_the_same_bits_and_stops_when_told(kernels, tmp_path, mode):
    """The pause is where the module takes the GIL back to see a Ctrl-C."""
    rng = np.random.default_rng(32)
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(rng.uniform(-1000, 1000, (300_000, 3))))
    cloud.colors = o3d.utility.Vector3dVector(rng.uniform(0, 1, (300_000, 3)))
    path = tmp_path / "cloud.pcd"
    assert o3d.io.write_point_cloud(str(path), cloud, **mode)
    out = path.with_suffix(".arrays")
    (plain,) = kernels("pcd_read %s %s" % (path, out))
    unpaused = out.read_bytes()
    (paused,) = kernels("pcd_read_paused %s %s 0" % (path, out))
    assert paused.startswith(plain + " pauses ") and int(paused.split()[-1]) >= 2
    assert out.read_bytes() == unpaused
    for stop_at in (1, int(paused.split()[-1])):
        assert kernels("pcd_read_paused %s %s %d" % (path, out, stop_at)) == ["stopped pauses %d" % stop_at]


def test_the_pcd_reader_reads_8_byte_values_and_says_what_it_cannot_read(kernels, tmp_path):
    path = tmp_path / "cloud.pcd"
    path.write_bytes(pcd_file(["x", "y", "z"], [(0.1, 0.2, 0.3)], types=["d", "d", "d"]))
    answer, points, _, _ = native_read(kernels, path)
    assert answer == "ok" and points.tolist() == [[0.1, 0.2, 0.3]]  # the library reads zeros here
    cases = [
        (pcd_file(["x", "y", "z"], [(1, 2, 3)] * 4)[:-1], "short"),
        (pcd_file(["x", "y", "z"], [(1, 2, 3)] * 2, "ascii")[:-7], "short"),
        (pcd_file(["x", "y", "z"], [(1, 2, 3)], "ascii").replace(b"3\n", b"zz\n"), "bad"),
        (pcd_file(["x", "y", "z"], [(1, 2, 3)], "ascii").replace(b"3\n", b"\n"), "bad"),
        (pcd_file(["x", "y"], [(1, 2)]), "unsupported"),
        (pcd_file(["x", "y", "z", "normal_x"], [(1, 2, 3, 4)]), "unsupported"),
        (pcd_file(["x", "y", "z", "rgb"], [(1, 2, 3, 4)], types=["f", "f", "f", "d"]), "unsupported"),
        (pcd_file(["x", "y", "z"], [(1, 2, 3)], sizes=[4, 4, 2]), "invalid"),  # F of 2 bytes
        (pcd_file(["x", "y", "z", "w"], [(1, 2, 3, 4)]).replace(b"z w", b"z x"), "invalid"),
        (pcd_file(["x", "y", "z", "rgb", "rgba"], [(1, 2, 3, 4, 5)]), "unsupported"),  # which colour?
    ]
    for text, expected in cases:
        path.write_bytes(text)
        assert native_read(kernels, path)[0] == expected, text


def compressed_pcd(fields, rows, block):
    """A binary_compressed PCD file of the fields (float32), whose data is
    the given block after the two sizes."""
    head = pcd_file(fields, rows).split(b"DATA binary\n")[0] + b"DATA binary_compressed\n"
    return head + struct.pack("<II", len(block), 12 * len(rows)) + block


@pytest.mark.parametrize("block, expected", [
    (b"\x0b" + struct.pack("<3f", 1, 2, 3), "ok"),           # one literal run
    (b"\x03" + struct.pack("<f", 1) + b"\xc0\x03", "ok"),  # a back reference over itself
    (b"\x0b" + struct.pack("<3f", 1, 2, 3)[:-1], "bad"),     # the run ends early
    (b"\x02\x00\x00\x80\x20\x05", "bad"),                     # a reference before the start
    (b"\x0c" + b"\0" * 13, "bad"),                            # more bytes than declared
    (b"\x03" + struct.pack("<f", 1) + b"\xe0\x00\x03", "bad"),  # a long reference, past the end
])
def test_compressed_blocks(kernels, tmp_path, block, expected):
    rows = [(1.0, 2.0, 3.0)] if expected == "ok" and block[0] == 0x0b else [(1.0, 1.0, 1.0)]
    path = tmp_path / "cloud.pcd"
    path.write_bytes(compressed_pcd(["x", "y", "z"], rows, block))
    answer, points, _, _ = native_read(kernels, path)
    assert answer == expected
    if expected == "ok":
        assert points.tolist() == open3d_read(path)[0].tolist() == [list(rows[0])]
