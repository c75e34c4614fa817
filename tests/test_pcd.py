"""The capture file: what get_pcd_file checks before it reads, what a cloud
read with no points or converted into non-finite points means, and the
write-back that never loses the capture, on real files and real Open3D, in
every place a capture may sit (folders that take no new files, other users'
files, hard links, extended attributes, long names, other formats, full
disks)."""
import errno
import functools
import io
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import (DEFAULT_MATRIX, POSE, STAND_IN, TESTS, WRITER_FAULTS, Forward, fake_writer, pcd_file,
                      reference_conversion, rgb_float, run_python, sample_names, write_cloud)

LINUX = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux file semantics")


def converted(points, pose=POSE, extra=0.0):
    """The base-frame points the module must give for camera-frame points,
    with the default hand-eye matrix."""
    return reference_conversion(pose, DEFAULT_MATRIX, points, extra)


def points_in(path):
    return np.asarray(o3d.io.read_point_cloud(os.fspath(path)).points)


def assert_holds_converted(path, camera_frame, extra=0.0):
    np.testing.assert_allclose(points_in(path), converted(camera_frame, extra=extra), rtol=2e-7, atol=1e-3)


def names(folder):
    return sorted(p.name for p in folder.iterdir())


# ---------------------------------------------------------------------------
# Before anything is read

def test_a_capture_file_that_does_not_exist(cam, library, tmp_path):
    missing = tmp_path / "never_written.pcd"
    library.next_file = str(missing)
    with pytest.raises(FileNotFoundError) as info:
        cam.get_pcd_file("p.pcd", [0] * 6)
    assert info.value.filename == str(missing)
    # As OSError shows a file name: quoted, Windows' backslashes doubled.
    assert repr(str(missing)) in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make, error", [
    (lambda folder: folder, IsADirectoryError),
    pytest.param(lambda folder: (os.mkfifo(folder / "fifo.pcd"), folder / "fifo.pcd")[1], OSError,
                 marks=pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")),
    # Windows' null device, a character device as /dev/zero is.
    (lambda folder: "NUL" if os.name == "nt" else "/dev/zero", OSError),
    # A regular file to stat that no read may take from its start.
    pytest.param(lambda folder: ((folder / "mem.pcd").symlink_to("/proc/self/mem"), folder / "mem.pcd")[1],
                 OSError, marks=pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="no /proc")),
], ids=["folder", "FIFO", "device", "/proc/self/mem"])
def test_a_capture_that_is_no_regular_file_is_refused_before_any_read(cam, library, tmp_path,
                                                                      monkeypatch, make, error):
    # A FIFO or /dev/zero would block the reader for ever.
    read = []
    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=read.append)))
    library.next_file = str(make(tmp_path))
    with pytest.raises(error) as info:
        cam.get_pcd_file("p.pcd", [0] * 6)
    assert info.value.filename == library.next_file and info.value.strerror
    assert read == []


# ---------------------------------------------------------------------------
# A cloud read with no points

HEADER = (b"VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
          b"WIDTH %d\nHEIGHT 1\nPOINTS %d\nDATA %s\n")


@pytest.mark.parametrize("name, content", [
    ("empty.pcd", HEADER % (0, 0, b"ascii")),
    ("empty_binary.pcd", HEADER % (0, 0, b"binary")),
    ("empty.ply", b"ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                  b"property float z\nend_header\n"),
])
def test_a_file_that_declares_no_points_gives_an_empty_cloud_and_is_left_alone(
        cam, library, tmp_path, name, content):
    capture = tmp_path / name
    capture.write_bytes(content)
    library.next_file = str(capture)
    cloud = cam.get_pcd_file("p.pcd", [0] * 6)
    assert len(cloud.points) == 0
    assert capture.read_bytes() == content
    assert names(tmp_path) == [name]


# The reader gives three points of uninitialised memory for this header.
DATA_LINE_CUT = (HEADER % (3, 3, b"ascii"))[:-1]


@pytest.mark.parametrize("name, content, linked_to", [
    ("nothing.pcd", b"", None),
    ("words.pcd", b"this is no point cloud\n", None),
    ("cut_short.pcd", HEADER % (100, 100, b"binary") + b"\x00" * 40, None),
    ("no_header_end.pcd", HEADER.split(b"DATA")[0] % (3, 3), None),
    ("data_line_cut.pcd", DATA_LINE_CUT, None),
    # The reader takes the format from the name it is given, not the file's.
    pytest.param("latest.pcd", DATA_LINE_CUT, "real.dat", id="data_line_cut.pcd linked to real.dat",
                 marks=pytest.mark.skipif(os.name == "nt", reason="a symbolic link takes a privilege")),
    ("nothing.ply", b"", None),
    ("nothing.xyz", b"", None),
])
def test_a_capture_with_no_readable_point_cloud_is_an_error(cam, library, tmp_path, name, content,
                                                            linked_to):
    capture = tmp_path / name
    if linked_to:
        (tmp_path / linked_to).write_bytes(content)
        capture.symlink_to(tmp_path / linked_to)
    else:
        capture.write_bytes(content)
    library.next_file = str(capture)
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", [0] * 6)
    assert info.value.errno == errno.EIO and info.value.filename == str(capture)
    assert "no readable point cloud" in str(info.value)
    assert capture.read_bytes() == content
    assert names(tmp_path) == sorted(n for n in (name, linked_to) if n)


# ---------------------------------------------------------------------------
# A capture that does not wholly hold what it declares, or that the reader
# would misread: refused before it is read, the file left byte for byte.

def assert_refused(cam, capture, before, *fragments):
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    message = str(info.value)
    assert info.value.errno == errno.EIO and info.value.filename == str(capture), message
    assert "no readable point cloud" in message and all(f in message for f in fragments), message
    assert capture.read_bytes() == before
    assert names(capture.parent) == [capture.name]


# name, writer options (colours: the name for a capture with colours)
CUT_FORMATS = {
    "PCD ascii": ("capture.pcd", {"write_ascii": True}),
    "PCD binary": ("capture.pcd", {}),
    "PCD binary_compressed": ("capture.pcd", {"compressed": True}),
    "PLY ascii": ("capture.ply", {"write_ascii": True}),
    "PLY binary": ("capture.ply", {}),
    "xyz": ("capture.xyz", {}),
}
TEXT = ("PCD ascii", "PLY ascii", "xyz")
GARBAGE = b"\x00\xffgarbage 1 2\n"


def header_end(data, kind):
    if kind == "xyz":
        return data.index(b"\n") + 1  # its first line: no header to cut into
    return data.index(b"\n", data.index(b"end_header" if kind.startswith("PLY") else b"\nDATA ") + 1) + 1


def cut(data, kind, how, count):
    """The bytes of a capture of `count` points cut as `how` says."""
    if how == "half":
        return data[:len(data) // 2]
    if how == "one byte short":
        return data[:-1]
    if how == "last line missing":
        if kind in TEXT:
            return data[:data.rstrip(b"\n").rindex(b"\n") + 1]
        return data[:len(data) - (len(data) - header_end(data, kind)) // count]
    if how == "inside the header":
        return data[:header_end(data, kind) // 2]
    return data + GARBAGE


# Whole, and so converted: data after what a header declares is no part of
# the cloud, and every reader passes over it; a file without a header is
# whole at every line end (its last line missing is a cloud of a point
# less), but a line that holds no point is no part of such a file.
WHOLE = {("last line missing", "xyz")} | {("trailing garbage", kind) for kind in CUT_FORMATS if kind != "xyz"}


@pytest.mark.parametrize("colours", [False, True], ids=["no colours", "colours"])
@pytest.mark.parametrize("how", ["half", "one byte short", "last line missing", "inside the header",
                                 "trailing garbage"])
@pytest.mark.parametrize("kind", sorted(CUT_FORMATS))
def test_a_capture_cut_short_or_with_more_after_it(cam, library, tmp_path, kind, how, colours):
    name, options = CUT_FORMATS[kind]
    if kind == "xyz" and colours:
        name = "capture.xyzrgb"
    count = 2000
    capture = tmp_path / name
    camera_frame = write_cloud(capture, count, colours=colours, **options)
    data = cut(capture.read_bytes(), kind, how, count)
    capture.write_bytes(data)
    library.next_file = str(capture)
    if (how, kind) in WHOLE:
        held = count - 1 if how == "last line missing" else count
        cloud = cam.get_pcd_file("p.pcd", POSE)
        assert len(cloud.points) == held
        assert_holds_converted(capture, camera_frame[:held])
        return
    assert_refused(cam, capture, data, "cut short" if how != "trailing garbage" else "malformed")


def pcd_text(lines, body=b""):
    return ("\n".join(lines) + "\n").encode() + body


def pcd_lines(fields="x y z", sizes="4 4 4", types="F F F", counts="1 1 1", points=3, data="binary"):
    return ["VERSION 0.7", "FIELDS " + fields, "SIZE " + sizes, "TYPE " + types, "COUNT " + counts,
            "WIDTH %d" % points, "HEIGHT 1", "VIEWPOINT 0 0 0 1 0 0 0", "POINTS %d" % points, "DATA " + data]


TRUE_POINTS = np.array([[1.5, -2.25, 300.0], [4.0, 5.0, 600.0], [-7.0, 8.5, 900.0]])
DESCRIPTOR = " ".join(["0.123456789"] * 120)


def ascii_rows(rows):
    return "".join(row + "\n" for row in rows).encode()


def moved(lines, key, before):
    """The lines with the one starting with `key` moved in front of the one
    starting with `before`."""
    lines = list(lines)
    line = lines.pop(next(k for k, l in enumerate(lines) if l.startswith(key)))
    lines.insert(next(k for k, l in enumerate(lines) if l.startswith(before)), line)
    return lines


# What Open3D's reader (0.19) misreads or crashes on, each with the points
# the file truly holds: each is refused, never converted. (The compressed
# cases end the process, so Open3D is not asked about them here.)
MISREAD = {
    "8-byte reals": (pcd_text(pcd_lines(sizes="8 8 8"), TRUE_POINTS.astype("<f8").tobytes()),
                     "cannot decode 8-byte fields (field 'x' is F 8)"),
    "8-byte signed integers": (pcd_text(pcd_lines(sizes="8 8 8", types="I I I"),
                                        TRUE_POINTS.astype("<i8").tobytes()), "(field 'x' is I 8)"),
    "8-byte unsigned integers": (pcd_text(pcd_lines(sizes="4 4 8", types="F F U"), b"".join(
        np.array(p[:2], "<f4").tobytes() + np.array(p[2], "<u8").tobytes() for p in TRUE_POINTS)),
        "(field 'z' is U 8)"),
    "8-byte reals, compressed": (pcd_text(pcd_lines(sizes="8 8 8", data="binary_compressed"),
                                          struct.pack("<II", 4, 72) + b"abcd"), "cannot decode 8-byte fields"),
    "uncompressed size 0": (pcd_text(pcd_lines(points=200000, data="binary_compressed"),
                                     struct.pack("<II", 4, 0) + b"\x00abc"),
                            "declares 0 bytes uncompressed, its header 200000 points of 12 bytes"),
    "uncompressed size below the points": (pcd_text(pcd_lines(points=200000, data="binary_compressed"),
                                                    struct.pack("<II", 4, 1200) + b"\x00abc"),
                                           "declares 1200 bytes uncompressed"),
    "compressed size past the file": (pcd_text(pcd_lines(data="binary_compressed"),
                                               struct.pack("<II", 1000, 36) + b"\x00abc"),
                                      "cut short: its compressed block declares 1000 bytes, the file holds 4"),
    "rows over 1023 characters": (pcd_text(pcd_lines(fields="x y z descriptor", sizes="4 4 4 4", types="F F F F",
                                                     counts="1 1 1 120", data="ascii"),
                                           ascii_rows("%r %r %r %s" % (*p, DESCRIPTOR) for p in TRUE_POINTS.tolist())),
                                  "more than the 1023 it reads as one row"),
    "zero-padded integers": (pcd_text(pcd_lines(types="I I I", data="ascii"),
                                      ascii_rows(["0800 010 300", "4 5 600", "-7 8 900"])),
                             "'0800', has a leading zero, which it reads as octal"),
    "COUNT before SIZE": (pcd_text(moved(pcd_lines(fields="n x y z", sizes="4 4 4 4", types="F F F F",
                                                   counts="2 1 1 1"), "COUNT", "SIZE"),
                                   b"".join(np.array([9, 9, *p], "<f4").tobytes() for p in TRUE_POINTS)),
                          "its SIZE line comes after its COUNT line"),
    # an unordered grid of 3 points, as a laxer writer puts it
    "POINTS before WIDTH": (pcd_text(moved([l if l != "WIDTH 3" else "WIDTH 2" for l in pcd_lines()],
                                           "POINTS", "WIDTH"), TRUE_POINTS.astype("<f4").tobytes()),
                            "its WIDTH line comes after its POINTS line"),
    "a row on the DATA line": (pcd_text(pcd_lines(points=3, data="ascii1.5 -2.25 300"),
                                        ascii_rows(["4 5 600", "-7 8 900"])), "its DATA line is 'DATA ascii1.5"),
}


@pytest.mark.parametrize("case", sorted(MISREAD))
def test_a_capture_the_reader_would_misread_is_refused(cam, library, tmp_path, case):
    content, fragment = MISREAD[case]
    capture = tmp_path / "capture.pcd"
    capture.write_bytes(content)
    library.next_file = str(capture)
    assert_refused(cam, capture, content, fragment)


@pytest.mark.parametrize("case", ["8-byte reals", "8-byte signed integers", "8-byte unsigned integers",
                                  "rows over 1023 characters", "zero-padded integers", "COUNT before SIZE",
                                  "POINTS before WIDTH", "a row on the DATA line"])
def test_the_reader_does_misread_what_is_refused(tmp_path, case):
    # Why each is refused: the reader's points are not the file's. Should a
    # later Open3D read one right, this says so.
    capture = tmp_path / "capture.pcd"
    capture.write_bytes(MISREAD[case][0])
    got = points_in(capture)
    assert got.shape != TRUE_POINTS.shape or not np.allclose(got, TRUE_POINTS)


def ply_text(*lines, body=b""):
    return b"\n".join([b"ply", *lines, b"end_header"]) + b"\n" + body


# PLY headers Open3D's reader misreads, as success: a vertex element without
# y or z (it makes up the missing coordinates) and two properties on one
# header line (every value shifts by one field). Each is refused.
PLY_MISREAD = {
    "a vertex with x alone": ply_text(b"format ascii 1.0", b"element vertex 2", b"property float x",
                                      body=b"1\n2\n"),
    "a vertex without z, binary": ply_text(b"format binary_little_endian 1.0", b"element vertex 2",
                                           b"property float x", b"property float y",
                                           body=struct.pack("<4f", 1, 2, 3, 4)),
    "two properties on one line": ply_text(b"format ascii 1.0", b"element vertex 2",
                                           b"property float x property float y", b"property float z",
                                           body=b"1 3\n4 6\n"),
    "two properties on one line, binary": ply_text(b"format binary_little_endian 1.0", b"element vertex 2",
                                                   b"property float x property float y", b"property float z",
                                                   body=struct.pack("<6f", 1, 2, 3, 4, 5, 6)),
    # x y z each declared, but x's line declares another property too
    "a second property on x's line, binary": ply_text(b"format binary_little_endian 1.0", b"element vertex 2",
                                                      b"property float x property float w", b"property float y",
                                                      b"property float z", body=struct.pack("<8f", *range(8))),
}


@pytest.mark.parametrize("case", sorted(PLY_MISREAD))
def test_a_ply_capture_the_reader_would_misread_is_refused(cam, library, tmp_path, case):
    capture = tmp_path / "capture.ply"
    capture.write_bytes(PLY_MISREAD[case])
    library.next_file = str(capture)
    assert_refused(cam, capture, PLY_MISREAD[case], "malformed")


# Fields that hold some of normal_x normal_y normal_z, not all three: the
# cloud has no normals, its points are read. Open3D's reader ends the
# process on each, so it must never be handed one, on either route.
SOME_NORMALS = {
    "normal_x alone": (["x", "y", "z", "normal_x"], "binary"),
    "normal_y and normal_x, shuffled": (["normal_y", "x", "y", "normal_x", "z"], "binary"),
    "normal_z alone, ascii": (["x", "y", "z", "normal_z"], "ascii"),
}


def some_normals(case):
    fields, data = SOME_NORMALS[case]
    rows = [tuple(p[["x", "y", "z"].index(f)] if f in "xyz" else 0.5 for f in fields) for p in TRUE_POINTS.tolist()]
    return pcd_file(fields, rows, data)


# Both routes in a child process, which Open3D's reader may end: each
# route's outcome, cloud (points, whether it has normals), file and reads.
BOTH_ROUTES = textwrap.dedent("""
    import json, os, sys
    import numpy as np, open3d as o3d
    import camera_api
    from sources import VarnoqShoot as library
    from conftest import POSE, Forward
    folder, content = sys.argv[1], bytes.fromhex(sys.argv[2])
    reads = []
    real_read = o3d.io.read_point_cloud
    o3d.io.read_point_cloud = lambda *a, **k: reads.append(a[0]) or real_read(*a, **k)
    camera_api.ry = library
    cam = camera_api.camera()
    result = {}
    for route in ("native", "open3d"):
        if route == "open3d":
            camera_api.o3d = Forward(o3d)
        path = os.path.join(folder, route + ".pcd")
        with open(path, "wb") as f:
            f.write(content)
        library.next_file = path
        reads[:] = []
        try:
            cloud = cam.get_pcd_file("p.pcd", POSE, 12.5)
            outcome = [None, np.asarray(cloud.points).tolist(), cloud.has_normals()]
        except OSError as e:
            outcome = [type(e).__name__, e.errno, e.filename == path]
        with open(path, "rb") as f:
            outcome.append(f.read().hex())
        result[route] = outcome + [len(reads)]
    print(json.dumps(result))
""")


@pytest.mark.parametrize("case", sorted(SOME_NORMALS))
def test_a_capture_with_some_of_the_normals_gives_its_points_on_both_routes(tmp_path, case):
    (tmp_path / "both.py").write_text(BOTH_ROUTES)
    child = run_python([str(tmp_path / "both.py"), str(tmp_path), some_normals(case).hex()],
                       path=(TESTS, STAND_IN))
    assert child.returncode == 0, "the capture ended the process (%d): %s" % (child.returncode, child.stderr)
    routes = json.loads(child.stdout)
    assert routes["native"] == routes["open3d"]
    outcome, points, has_normals, after, reads = routes["native"]
    assert (outcome, has_normals, reads) == (None, False, 0)
    np.testing.assert_allclose(points, converted(TRUE_POINTS, extra=12.5), rtol=2e-7, atol=1e-3)
    assert bytes.fromhex(after) != some_normals(case)


@pytest.mark.parametrize("case", sorted(SOME_NORMALS))
def test_the_reader_ends_the_process_on_some_of_the_normals(tmp_path, case):
    # Why such a file never reaches it. Should a later Open3D read them,
    # this says so.
    capture = tmp_path / "capture.pcd"
    capture.write_bytes(some_normals(case))
    # Open3D alone, without the module: so without the sanitizers' runtime
    # that CI's sanitizer stage preloads, which would catch the signal and
    # report Open3D's crash as a finding.
    child = run_python(["-c", "import open3d, sys; open3d.io.read_point_cloud(sys.argv[1])", str(capture)],
                       path=(), env={"LD_PRELOAD": ""})
    # A signal on POSIX; on Windows an access violation's status.
    assert child.returncode < 0 or (os.name == "nt" and child.returncode == 0xC0000005), \
        (child.returncode, child.stderr)


def test_a_foreign_sample_with_a_row_on_its_data_line_is_refused(cam, library, samples, tmp_path):
    # Its first row stands on the DATA line: Open3D takes the line for
    # "DATA ascii" and reads a point more than the rows that follow.
    capture = tmp_path / "capture.pcd"
    capture.write_bytes((samples / "flydracyl.pcd").read_bytes())
    library.next_file = str(capture)
    assert_refused(cam, capture, (samples / "flydracyl.pcd").read_bytes(),
                   "malformed: its PCD header is refused: its DATA line is 'DATA ascii-1.722589")


def test_every_prefix_of_a_capture_being_written_is_refused(cam, library, tmp_path):
    # A capture read while the capture library still writes it: wherever the
    # writing has got to, the capture is refused, until it is whole.
    for name, options in [("capture.pcd", {"write_ascii": True}), ("capture.ply", {"write_ascii": True}),
                          ("capture.pcd", {})]:
        full = tmp_path / ("full" + name[-4:])
        camera_frame = write_cloud(full, 6, colours=True, **options)
        data = full.read_bytes()
        full.unlink()
        capture = tmp_path / name
        library.next_file = str(capture)
        for size in range(len(data)):
            capture.write_bytes(data[:size])
            assert_refused(cam, capture, data[:size])
        capture.write_bytes(data)
        cam.get_pcd_file("p.pcd", POSE)
        assert_holds_converted(capture, camera_frame)
        capture.unlink()


# The points a failed read gives of a capture of 30: what it had, or one
# more or one fewer.
@pytest.mark.parametrize("given", [20, 29, 31])
def test_a_read_that_gives_other_points_than_the_file_holds_is_an_error(cam, capture, monkeypatch, given):
    # Open3D's reader says only "Read ... failed", and gives what it had.
    written = capture(count=30)
    before = written.read_bytes()

    def failing_read(name):
        cloud = o3d.io.read_point_cloud(name)
        part = cloud.select_by_index(list(range(min(given, 30))))
        return part + cloud.select_by_index(list(range(given - 30))) if given > 30 else part

    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=failing_read)))
    with pytest.raises(OSError, match="the reader gave %d points where the file holds 30" % given) as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.errno == errno.EIO and info.value.filename == str(written)
    assert written.read_bytes() == before


@pytest.mark.parametrize("name, says", [
    pytest.param("cap.pcd ", "its name ends in '.pcd ', which is no point-cloud format the reader "
                 "knows", marks=pytest.mark.skipif(os.name == "nt", reason="Windows drops a "
                                                   "trailing space from a file's name")),
    ("cap.pcd.bak", "its name ends in '.bak'"),
    ("capture", "capture' has no ending, from which the reader takes the format"),
    # A leaf of dots before its one ending has none; nor has a dot in the folder.
    (".pcd", ".pcd' has no ending"),
    ("..pcd", "..pcd' has no ending"),
    ("cell.pcd/capture", "capture' has no ending"),
])
def test_a_name_the_reader_takes_no_format_from(cam, library, tmp_path, name, says):
    capture = tmp_path / name
    capture.parent.mkdir(exist_ok=True)
    write_cloud(tmp_path / "written.pcd")
    (tmp_path / "written.pcd").rename(capture)
    library.next_file = str(capture)
    assert_refused(cam, capture, capture.read_bytes(), says)


def test_a_sound_header_over_64_kib_is_read(cam, library, tmp_path):
    written = tmp_path / "written.pcd"
    camera_frame = write_cloud(written, 300, colours=True)
    data = written.read_bytes()
    comments = b"".join(b"# line %05d of a long comment by the capture's tool\n" % i for i in range(3000))
    assert len(comments) > 128 * 1024
    capture = tmp_path / "capture.pcd"
    capture.write_bytes(comments + data)
    written.unlink()
    library.next_file = str(capture)
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(capture, camera_frame)
    # and the same header with the file ending inside it
    capture.write_bytes(comments[:100 * 1024])
    assert_refused(cam, capture, comments[:100 * 1024], "cut short: the file ends inside its header")


# ---------------------------------------------------------------------------
# A conversion that makes finite points non-finite

def losing_point(value, form=np.asarray):
    """A subclass's cvt_points that gives the converted points with point 0,
    finite as captured, set to `value`, as `form` makes them."""
    def cvt_points(self, robot_point, point_cloud, extra_axis=0):
        out = camera_api.camera.cvt_points(self, robot_point, point_cloud, extra_axis)
        out[0] = value
        return form(out)
    return cvt_points


# pose, hand-eye matrix, a cvt_points of the camera's subclass (None: its
# own), and whether the capture has a second link (copied over in place).
@pytest.mark.parametrize("pose, hand_eye, cvt_points, in_place", [
    ([0, 0, 0, np.nan, 0, 0], None, None, False),
    ([0, 0, 0, 0, np.inf, 0], None, None, False),
    ([None, 0, 0, 0, 0, 0], None, None, False),            # numpy takes None for NaN
    ([1e308, 0, 0, 0, 0, 0], np.array([[1, 0, 0, 1e308], [0, 1, 0, 0], [0, 0, 1, 0],
                                       [0, 0, 0, 1.0]]), None, False),  # overflow
    ([0] * 6, np.where(np.eye(4) == 1, np.nan, 0.0), None, False),
    (POSE, None, losing_point(np.inf), True),
    (POSE, None, losing_point(np.nan, form=lambda out: out.tolist()), True),
], ids=["NaN angle", "infinite angle", "None", "overflow", "NaN hand-eye matrix",
        "a subclass's array with infinity, in place", "a subclass's list with NaN, in place"])
def test_a_conversion_to_non_finite_points_raises_and_keeps_the_capture(
        library, capture, tmp_path, system_temp, pose, hand_eye, cvt_points, in_place):
    written = capture(nan_rows=[3, 4])
    before = written.read_bytes()
    if in_place:
        os.link(written, tmp_path / "second_link.pcd")
    kind = camera_api.camera if cvt_points is None else type("Camera", (camera_api.camera,),
                                                             {"cvt_points": cvt_points})
    cam = kind()
    if hand_eye is not None:
        cam.set_eye_hand_matrix(hand_eye)
    with np.errstate(all="ignore"), pytest.raises(ValueError) as info:
        cam.get_pcd_file("p.pcd", pose)
    message = str(info.value)
    assert "of the capture's 48 finite points" in message
    assert "pose" in message and "hand-eye matrix" in message and "unchanged" in message
    assert written.read_bytes() == before
    assert names(tmp_path) == ["capture.pcd"] + ["second_link.pcd"] * in_place
    assert os.listdir(system_temp) == []


class Delegating(camera_api.camera):
    """Converts through the module's own cvt_points, but as a subclass's
    method: its result goes into the cloud the way any object's does."""

    def cvt_points(self, robot_point, point_cloud, extra_axis=0):
        return camera_api.camera.cvt_points(self, robot_point, point_cloud, extra_axis)


def organised_rows(count, rng):
    rows = rng.uniform([-200.0, -150.0, 300.0], [200.0, 150.0, 900.0], (count, 3))
    rows[rng.random(count) < 0.2] = np.nan
    return rows


def xyz_pcd(rows, data="binary"):
    return pcd_file(["x", "y", "z"], [tuple(map(float, r)) for r in rows], data)


# Captures whose points the module's own cvt_points converts in the cloud
# itself, and ones it must leave to numpy's steps (an infinity, a value
# past the range where no floating-point exception can arise): the same
# bytes and cloud as through a fresh array, the same warnings.
@pytest.mark.parametrize("name, original", [
    ("capture.pcd", xyz_pcd([(1.5, -2.25, 400.0), (np.nan, np.nan, np.nan), (3.0, 4.0, 500.0)])),
    ("capture.pcd", xyz_pcd(organised_rows(1500, np.random.default_rng(5)))),
    ("capture.pcd", xyz_pcd([(1.5, -2.25, 400.0), (7.0, 8.0, 9.0)], "ascii")),
    ("capture.pcd", xyz_pcd([(1.5, -2.25, 400.0), (np.inf, 0.0, 300.0), (1.0, 2.0, 3.0)])),
    ("capture.xyz", b"1.5 -2.25 400\n1e250 0 300\n7 8 9\n"),
], ids=["three points", "organised, 1500", "ascii, Open3D's reader", "infinity", "out of range"])
def test_a_capture_converted_in_its_own_cloud_is_the_one_through_a_fresh_array(
        library, tmp_path, name, original):
    results = []
    for kind in (camera_api.camera, Delegating):
        target = tmp_path / kind.__name__ / name
        target.parent.mkdir()
        target.write_bytes(original)
        library.next_file = str(target)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            cloud = kind().get_pcd_file("p.pcd", POSE, 12.5)
        results.append((target.read_bytes(), np.asarray(cloud.points).tobytes(),
                        [(w.category, str(w.message)) for w in seen]))
    assert results[0] == results[1]
    assert results[0][0] != original


def test_points_nan_as_captured_are_no_error(cam, capture):
    written = capture(count=20, nan_rows=range(0, 20, 3))
    camera_frame = points_in(written)
    cloud = cam.get_pcd_file("p.pcd", POSE)
    got = np.asarray(cloud.points)
    assert np.array_equal(np.isnan(got).any(axis=1), np.isnan(camera_frame).any(axis=1))
    assert_holds_converted(written, camera_frame)


# ---------------------------------------------------------------------------
# Write-back failures

@pytest.mark.parametrize("kind", sorted(WRITER_FAULTS))
def test_a_failed_write_back_raises_and_keeps_the_capture(cam, capture, monkeypatch, kind):
    written = capture(count=300, colours=True, normals=True)
    before = written.read_bytes()
    monkeypatch.setattr(camera_api, "o3d",
                        Forward(o3d, io=Forward(o3d.io, write_point_cloud=fake_writer(kind))))
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.errno == errno.EIO and info.value.filename == str(written)
    assert repr(str(written)) in str(info.value) and "unchanged" in str(info.value)
    assert written.read_bytes() == before
    assert names(written.parent) == ["capture.pcd"]


@pytest.mark.parametrize("where, cause", [
    ("os.urandom", TypeError),             # the temporary file's name
    ("o3d.io.write_point_cloud", RuntimeError),
    ("os.fsync", OSError),
    ("os.replace", IsADirectoryError),     # a refusal (PermissionError) copies in place instead
])
def test_the_underlying_error_is_the_cause(cam, capture, monkeypatch, where, cause):
    written = capture()
    before = written.read_bytes()

    def failing(*args, **kwargs):
        raise cause("planted")

    if where == "o3d.io.write_point_cloud":
        monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, write_point_cloud=failing)))
    else:
        monkeypatch.setattr(os, where.split(".")[1], failing)
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.errno == errno.EIO and info.value.filename == str(written)
    assert type(info.value.__cause__) is cause
    assert written.read_bytes() == before
    assert names(written.parent) == ["capture.pcd"]


@pytest.mark.skipif(os.name == "nt", reason="the write-back never replaces a capture on Windows")
def test_a_refused_replace_copies_in_place_instead(cam, capture, system_temp, monkeypatch):
    # As Windows refuses to replace a file another program holds open.
    written = capture(count=80, colours=True)
    camera_frame = points_in(written)
    inode = os.stat(written).st_ino
    real_replace = os.replace
    refused = []

    def replace_refusing_the_capture(source, target):
        if os.fspath(target) == str(written):
            refused.append(source)
            raise PermissionError(errno.EACCES, "planted: held by another program", target)
        return real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace_refusing_the_capture)
    cam.get_pcd_file("p.pcd", POSE)
    assert len(refused) == 1 and os.stat(written).st_ino == inode
    assert_holds_converted(written, camera_frame)
    assert names(written.parent) == ["capture.pcd"] and os.listdir(system_temp) == []


def test_a_capture_that_changes_before_the_write_back_is_not_overwritten(cam, capture, monkeypatch):
    written = capture()

    def writer_while_the_camera_writes_again(name, cloud):
        with open(written, "ab") as f:
            f.write(b"more")
        return o3d.io.write_point_cloud(name, cloud)

    monkeypatch.setattr(camera_api, "o3d", Forward(
        o3d, io=Forward(o3d.io, write_point_cloud=writer_while_the_camera_writes_again)))
    with pytest.raises(OSError, match="changed while it was being converted"):
        cam.get_pcd_file("p.pcd", POSE)
    assert written.read_bytes().endswith(b"more")
    assert names(written.parent) == ["capture.pcd"]


class WritesFailAfterTheFirst:
    """A file whose writes fail (EIO) after the first: an in-place copy
    stopped once it has blanked the capture's head."""

    def __init__(self, file):
        self._file, self._writes = file, 0

    def write(self, data):
        self._writes += 1
        if self._writes > 1:
            raise OSError(errno.EIO, "planted")
        return self._file.write(data)

    def __getattr__(self, name):
        return getattr(self._file, name)


class ShortWrite:
    """A file whose n-th write writes all but the last byte it is given, and
    says so, as a write to a full or failing disk can."""

    def __init__(self, file, n):
        self._file, self._writes, self._n = file, 0, n

    def write(self, data):
        self._writes += 1
        data = bytes(data)
        return self._file.write(data[:-1] if self._writes == self._n else data)

    def __getattr__(self, name):
        return getattr(self._file, name)


KEPT = "camera_api-backup-"
# The in-place copy writes the capture's head blanked, then the rest, then
# the head: the n-th write of a capture larger than the head cut short.
SHORT_WRITES = {"a short write of the blanked head": 1, "a short write of the body": 2,
                "a short write of the head": 3}


@pytest.mark.parametrize("fault", ["refused from the start", "stopped part way, then refused", *SHORT_WRITES])
def test_an_in_place_copy_that_cannot_write_the_capture(cam, capture, tmp_path, system_temp, monkeypatch,
                                                        fault):
    # Refused from the start (a file system turned read-only just before
    # the copy): nothing was written, so the capture is unchanged and
    # nothing kept. Stopped part way and refused when putting the capture
    # back: its bytes are kept, whole, beside a record naming it, and the
    # capture left is one no reader takes for a whole point cloud. A write
    # that writes less than it was given: the capture is put back as it was.
    # (A capture larger than the head the copy blanks first, for the short writes.)
    written = capture(count=2000 if fault in SHORT_WRITES else 50)
    before = written.read_bytes()
    os.link(written, tmp_path / "second_link.pcd")  # copied over in place, not replaced
    real_open = io.open
    opened = []

    def open_refusing_to_write_the_capture(file, mode="r", *args, **kwargs):
        if os.fspath(file) == str(written) and "+" in mode:
            opened.append(mode)
            if fault in SHORT_WRITES:  # the copy; then the put-back, as it comes
                f = real_open(file, mode, *args, **kwargs)
                return ShortWrite(f, SHORT_WRITES[fault]) if len(opened) == 1 else f
            if fault == "refused from the start" or len(opened) > 1:
                raise OSError(errno.EROFS, "planted", file)
            return WritesFailAfterTheFirst(real_open(file, mode, *args, **kwargs))
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(io, "open", open_refusing_to_write_the_capture)
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    monkeypatch.setattr(io, "open", real_open)
    assert info.value.errno == errno.EIO and info.value.filename == str(written)
    if fault in SHORT_WRITES:
        assert len(opened) == 2  # the copy, and the put-back
        assert "could not write the converted point cloud back" in str(info.value)
        assert "the capture file is unchanged" in str(info.value)
        assert written.read_bytes() == before and os.listdir(system_temp) == []
        return
    assert type(info.value.__cause__) is OSError and info.value.__cause__.errno in (errno.EROFS, errno.EIO)
    if fault == "refused from the start":
        assert "could not write the converted point cloud back" in str(info.value)
        assert "the capture file is unchanged" in str(info.value)
        assert written.read_bytes() == before and os.listdir(system_temp) == []
        return
    backup, record = sorted(system_temp.iterdir())
    assert backup.name.startswith(KEPT) and record.name == backup.name + ".capture"
    assert "original bytes are kept in %r" % str(backup) in str(info.value)
    # The record: the capture's path, a NUL, and the key of the lock the copier held.
    recorded, lock_key = record.read_bytes().split(b"\0")
    assert backup.read_bytes() == before and recorded == os.fsencode(str(written))
    assert re.fullmatch(rb"[0-9a-f]{16}", lock_key), lock_key
    assert len(points_in(written)) == 0  # its header blanked
    # The next capture of that name, and the next import, say where the
    # bytes are and how to put them back.
    camera_frame = write_cloud(written, 30, seed=5)
    with pytest.warns(RuntimeWarning) as warned:
        cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    proc = run_python("import camera_api", env={"TMPDIR": str(system_temp)})
    assert proc.returncode == 0, proc.stderr
    for message in [str(w.message) for w in warned] + [proc.stderr]:
        assert repr(str(written)) in message and repr(str(backup)) in message, message
        assert "shutil.copyfile(kept, capture)" in message and repr(str(record)) in message, message
    assert [w.filename for w in warned] == [__file__]  # at the user's call
    assert sorted(system_temp.iterdir()) == [backup, record]


class RecordedFile:
    """A file of the capture whose writes, flushes, truncates and seeks are
    noted in `events`, with the file's descriptor as `fileno` gives it."""

    def __init__(self, file, events):
        self._file, self._events = file, events

    def write(self, data):
        data = bytes(data)
        self._events.append(("write", data))
        return self._file.write(data)

    def __getattr__(self, name):
        attribute = getattr(self._file, name)
        if name in ("flush", "truncate", "seek", "fileno", "close"):
            def noted(*args):
                result = attribute(*args)
                self._events.append((name, result if name == "fileno" else args))
                return result
            return noted
        return attribute


def durable_between(events, start, end):
    """Whether the capture is flushed and then fsync'ed (its own descriptor)
    between events[start] and events[end]."""
    fds = {result for what, result in events if what == "fileno"}
    flushed = False
    for what, detail in events[start + 1:end]:
        flushed = flushed or what == "flush"
        if flushed and what == "fsync" and detail in fds:
            return True
    return False


# What the in-place copy makes durable, and before what: (index of the
# earlier write, index of the later event) in the writes and closes of the
# capture. A kill between the two then finds the earlier on the disk.
DURABLE = {
    "the blanked head, before the body is written": lambda writes, close: (writes[0], writes[1]),
    "the body, before the head is written back": lambda writes, close: (writes[-2], writes[-1]),
    "the head, before the capture is closed": lambda writes, close: (writes[-1], close),
}


@pytest.mark.parametrize("rule", DURABLE)
def test_the_in_place_copy_makes_each_step_durable_before_the_next(cam, capture, tmp_path, system_temp,
                                                                   monkeypatch, rule):
    written = capture(count=2000)  # more than the head the copy blanks first
    os.link(written, tmp_path / "second_link.pcd")  # copied over in place
    camera_frame = points_in(written)
    events = []
    real_open, real_fsync = io.open, os.fsync

    def recording_open(file, mode="r", *args, **kwargs):
        f = real_open(file, mode, *args, **kwargs)
        return RecordedFile(f, events) if os.fspath(file) == str(written) and "+" in mode else f

    monkeypatch.setattr(io, "open", recording_open)
    monkeypatch.setattr(os, "fsync", lambda fd: events.append(("fsync", fd)) or real_fsync(fd))
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    writes = [i for i, (what, _) in enumerate(events) if what == "write"]
    close = next(i for i, (what, _) in enumerate(events) if what == "close")
    head = events[writes[-1]][1]
    # The head goes first blanked, last as written; the body between.
    assert len(writes) >= 3 and events[writes[0]][1] == bytes(len(head)) and head != bytes(len(head))
    assert written.read_bytes().startswith(head)
    assert durable_between(events, *DURABLE[rule](writes, close)), [
        (what, len(detail) if what == "write" else detail) for what, detail in events]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs."""
    if not sys.platform.startswith("linux"):
        pytest.skip("a tmpfs is Linux's")
    mount = tmp_path / "disk"
    mount.mkdir()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip("cannot mount a tmpfs here: %s" % e)
    yield mount
    subprocess.run(["umount", str(mount)], check=False)


def test_a_full_disk_during_write_back_raises_and_keeps_the_capture(cam, library, small_disk,
                                                                    both_routes):
    capture = small_disk / "capture.pcd"
    # Points and colours of a 320 x 240 grid in the module's own writer's
    # format: 16 bytes a point, about 1.2 MB on a 2 MiB disk.
    write_cloud(capture, 320 * 240, colours=True, nan_rows=range(0, 320 * 240, 97))
    before = capture.read_bytes()
    library.next_file = str(capture)
    # Open3D's writer reports success for the file the full disk cut short;
    # the native one raises ENOSPC: both say what the disk left of it.
    with pytest.raises(OSError, match=r"cut short: \d+ of \d+ bytes; is the disk full\?") as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.filename == str(capture)
    if both_routes == "native":
        assert info.value.__cause__.errno == errno.ENOSPC
    assert capture.read_bytes() == before
    assert names(small_disk) == ["capture.pcd"]


def test_a_file_system_turned_read_only_before_the_in_place_copy(cam, library, small_disk, system_temp,
                                                                 monkeypatch):
    capture = small_disk / "capture.pcd"
    write_cloud(capture, 200, colours=True)
    os.link(capture, small_disk / "second_link.pcd")  # copied over in place
    before = capture.read_bytes()

    def writer_then_read_only(name, cloud):
        written = o3d.io.write_point_cloud(name, cloud)
        subprocess.run(["mount", "-o", "remount,ro", str(small_disk)], check=True, capture_output=True)
        return written

    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, write_point_cloud=writer_then_read_only)))
    library.next_file = str(capture)
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.errno == errno.EIO and info.value.filename == str(capture)
    assert "could not write" in str(info.value) and "the capture file is unchanged" in str(info.value)
    assert info.value.__cause__.errno == errno.EROFS
    assert capture.read_bytes() == before
    assert names(small_disk) == ["capture.pcd", "second_link.pcd"] and os.listdir(system_temp) == []


# ---------------------------------------------------------------------------
# Where the capture sits

@pytest.mark.skipif(os.name == "nt", reason="Windows keeps no Unix permission bits, and making "
                                            "a symbolic link there takes a privilege")
# Open3D takes a file's format from the name it is given: the link's, whatever
# the file it leads to is called.
@pytest.mark.parametrize("real_name", ["real.pcd", "real.dat"])
def test_write_back_keeps_permission_bits_and_writes_through_a_link(cam, library, tmp_path,
                                                                    real_name):
    real = tmp_path / real_name
    camera_frame = write_cloud(tmp_path / "written.pcd")
    (tmp_path / "written.pcd").rename(real)
    os.chmod(real, 0o640)
    link = tmp_path / "latest.pcd"
    link.symlink_to(real)
    library.next_file = str(link)
    cam.get_pcd_file("p.pcd", POSE)
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    assert link.is_symlink()
    assert names(tmp_path) == sorted(["latest.pcd", real_name])
    assert_holds_converted(link, camera_frame)


@pytest.mark.skipif(os.name == "nt", reason="making a symbolic link there takes a privilege")
# However the capture library's name reaches the file, the write-back goes to
# the file itself and every link on the way stays a link. ".." after a link
# leads to the parent of the link's target, not back to the link's folder.
@pytest.mark.parametrize("spelling", ["deep/cell/real.pcd", "alias/real.pcd", "alias/../cell/real.pcd",
                                      "chain.pcd", "alias/../../alias/latest.pcd"])
def test_the_write_back_reaches_the_file_however_its_name_is_spelt(cam, library, tmp_path, monkeypatch,
                                                                   spelling):
    cell = tmp_path / "deep" / "cell"
    cell.mkdir(parents=True)
    real = cell / "real.pcd"
    camera_frame = write_cloud(real)
    (tmp_path / "alias").symlink_to(cell, target_is_directory=True)
    (cell / "latest.pcd").symlink_to(real)
    (tmp_path / "chain.pcd").symlink_to(tmp_path / "alias" / "latest.pcd")
    monkeypatch.chdir(tmp_path)  # the name is relative
    library.next_file = spelling
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(real, camera_frame)
    assert all((tmp_path / link).is_symlink() for link in ["alias", "chain.pcd", "deep/cell/latest.pcd"])
    assert names(cell) == ["latest.pcd", "real.pcd"] and names(tmp_path) == ["alias", "chain.pcd", "deep"]


@pytest.mark.skipif(os.name == "nt", reason="making a symbolic link there takes a privilege")
def test_a_link_pointed_elsewhere_after_the_read_does_not_redirect_the_write_back(cam, library, tmp_path,
                                                                                  monkeypatch):
    # The write-back goes to the file that was read, which is unchanged,
    # not to whatever the capture's name leads to by then.
    real, other = tmp_path / "real.pcd", tmp_path / "other.pcd"
    camera_frame = write_cloud(real)
    write_cloud(other, seed=1)
    other_bytes = other.read_bytes()
    link = tmp_path / "latest.pcd"
    link.symlink_to(real)
    library.next_file = str(link)

    def read_then_repoint(name, *args, **kwargs):
        cloud = o3d.io.read_point_cloud(name, *args, **kwargs)
        link.unlink()
        link.symlink_to(other)
        return cloud

    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=read_then_repoint)))
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(real, camera_frame)
    assert other.read_bytes() == other_bytes
    assert names(tmp_path) == ["latest.pcd", "other.pcd", "real.pcd"]


ATTRIBUTES = [{}, {"colours": True}, {"normals": True}, {"colours": True, "normals": True}]


# Every format Open3D writes, with and without colours and normals (".xyzn"
# holds normals, ".xyzrgb" colours: the writer writes neither without them).
@pytest.mark.parametrize("extension, options, attributes", [
    (extension, options, attributes)
    for extension, options in [(".ply", {}), (".ply", {"write_ascii": True}), (".xyz", {}), (".xyzn", {}),
                               (".xyzrgb", {}), (".pts", {}), (".pcd", {}), (".pcd", {"write_ascii": True}),
                               (".pcd", {"compressed": True})]
    for attributes in ATTRIBUTES
    if not (extension == ".xyzn" and "normals" not in attributes)
    and not (extension == ".xyzrgb" and "colours" not in attributes)
], ids=str)
def test_captures_of_every_format_the_writer_knows(cam, capture, extension, options, attributes):
    written = capture("capture" + extension, count=40, nan_rows=[5], **attributes, **options)
    camera_frame = points_in(written)
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(written.parent) == ["capture" + extension]


def test_a_long_file_name_is_written_back(cam, capture, tmp_path):
    # The longest a name may be: 255 characters, and on Windows no more than
    # the path's limit of 259 characters leaves.
    longest = 255 if os.name != "nt" else min(255, 259 - len(str(tmp_path / "x")) + 1)
    name = "c" * (longest - len(".pcd")) + ".pcd"
    written = capture(name)
    camera_frame = points_in(written)
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(written.parent) == [name]


# The longest path the OS (and so Open3D's writer) opens, with its NUL.
PATH_LIMIT = {"linux": 4096, "win32": 260}.get(sys.platform)


@pytest.mark.skipif(PATH_LIMIT is None, reason="no known path limit on this platform")
def test_a_capture_whose_path_nears_the_limit_is_written_back(cam, library, tmp_path, system_temp):
    # A short name in a deep folder: the capture's own path is within the
    # limit, a temporary name beside it would not be.
    name = "a.pcd"
    room = PATH_LIMIT - 1 - len(str(tmp_path)) - len(os.sep + name) - 8
    folder = tmp_path
    while room > 0:
        part = "d" * min(200, room - 1)
        folder, room = folder / part, room - len(part) - 1
    os.makedirs(folder)
    written = folder / name
    assert len(str(written)) < PATH_LIMIT <= len(str(folder / ".camera_api-xxxxxxxx.pcd"))
    camera_frame = write_cloud(written, 40, colours=True)
    library.next_file = str(written)
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(folder) == [name] and os.listdir(system_temp) == []


# A PCD capture takes the native writer, which opens any path; a PLY one
# takes Open3D's.
@pytest.mark.parametrize("extension", [".pcd", ".ply"])
def test_a_system_temporary_folder_with_a_non_ascii_name(cam, capture, tmp_path, monkeypatch, extension):
    # A Windows user name in Chinese puts such a name in the temporary
    # folder's path, which Open3D's writer cannot open there.
    temp = tmp_path.parent / (tmp_path.name + " 临时文件")
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    written = capture("capture" + extension, count=60)
    camera_frame = points_in(written)
    os.link(written, tmp_path / ("second_link" + extension))  # the in-place route, through that folder
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(tmp_path) == sorted(["capture" + extension, "second_link" + extension])
    assert os.listdir(temp) == []


@LINUX
def test_hard_links_extended_attributes_and_the_owner_stay(cam, capture, tmp_path, system_temp):
    written = capture()
    camera_frame = points_in(written)
    os.link(written, tmp_path / "second_link.pcd")
    try:
        os.setxattr(written, "user.camera", b"left camera")
    except OSError as e:
        pytest.skip("no user extended attributes here: %s" % e)
    if os.geteuid() == 0:
        os.chown(written, 65534, 65534)
    inode = os.stat(written).st_ino
    cam.get_pcd_file("p.pcd", POSE)
    after = os.stat(written)
    assert after.st_ino == inode and after.st_nlink == 2
    assert os.getxattr(written, "user.camera") == b"left camera"
    if os.geteuid() == 0:
        assert (after.st_uid, after.st_gid) == (65534, 65534)
    assert_holds_converted(tmp_path / "second_link.pcd", camera_frame)
    assert names(tmp_path) == ["capture.pcd", "second_link.pcd"]
    assert os.listdir(system_temp) == []


def keeps_an_extended_attribute(folder, written):
    try:
        os.setxattr(written, "user.camera", b"left camera")
    except OSError as e:
        pytest.skip("no user extended attributes here: %s" % e)
    return lambda after: os.getxattr(written, "user.camera") == b"left camera"


def keeps_the_group_in_a_set_group_id_folder(folder, written):
    # The folder gives new files its own group; the capture has another.
    others = [g for g in {0, 65534, *os.getgroups()} if g != os.stat(written).st_gid]
    try:
        os.chown(folder, -1, others[0])
        os.chmod(folder, 0o2775)
    except (OSError, IndexError) as e:
        pytest.skip("cannot give the folder another group: %s" % e)
    group = os.stat(written).st_gid
    return lambda after: after.st_gid == group and os.stat(folder).st_gid != group


def keeps_the_inode(folder, written):
    os.link(written, folder / "second_link.pcd")
    inode = os.stat(written).st_ino
    return lambda after: after.st_ino == inode and after.st_nlink == 2


# What a replace would lose, each alone: the write-back must copy in place.
KEPT_PROPERTIES = {
    "one extended attribute": keeps_an_extended_attribute,
    "the group, in a set-group-ID folder": keeps_the_group_in_a_set_group_id_folder,
    "the inode, with a second link": keeps_the_inode,
}


@LINUX
@pytest.mark.parametrize("kept", KEPT_PROPERTIES)
def test_each_property_a_replace_would_lose_stays(cam, capture, tmp_path, system_temp, kept):
    folder = tmp_path / "captures"
    folder.mkdir()
    written = capture(name="captures/capture.pcd")
    camera_frame = points_in(written)
    holds = KEPT_PROPERTIES[kept](folder, written)
    before = names(folder)
    cam.get_pcd_file("p.pcd", POSE)
    assert holds(os.stat(written))
    assert_holds_converted(written, camera_frame)
    assert names(folder) == before and os.listdir(system_temp) == []


def test_stale_temporary_files_of_a_killed_capture_are_removed(cam, capture, tmp_path):
    written = capture()
    old = time.time() - 120
    for name in [".camera_api-abcdefgh.pcd", ".camera_api-a1b2_c3d.ply"]:
        (tmp_path / name).write_bytes(b"left by a killed process")
        os.utime(tmp_path / name, (old, old))
    keep = [".camera_api-freshone.pcd",          # too young: a capture may be writing it
            ".camera_api-notours.txt.pcd",       # not the module's pattern
            "camera_api-abcdefgh.pcd", "notes.pcd"]
    for name in keep:
        (tmp_path / name).write_bytes(b"x")
        if name != ".camera_api-freshone.pcd":
            os.utime(tmp_path / name, (old, old))
    cam.get_pcd_file("p.pcd", POSE)
    assert names(tmp_path) == sorted(keep + [written.name])


# ---------------------------------------------------------------------------
# Rights: run as a process without the right to override file permissions,
# or as another user, in folders that allow that.

CAPTURE_AS = textwrap.dedent("""
    import json, sys, tempfile
    import numpy as np
    import camera_api
    from sources import VarnoqShoot
    VarnoqShoot.next_file = sys.argv[1]
    cam = camera_api.camera()
    try:
        cam.get_pcd_file("c:\\\\aaa.pcd", %r, 0)
    except OSError as e:
        result = {"error": type(e).__name__, "errno": e.errno, "filename": e.filename,
                  "message": str(e), "cause": type(e.__cause__).__name__}
    else:
        result = {"error": None}
    result["temp"] = tempfile.gettempdir()
    print(json.dumps(result))
""" % POSE)


RUNNABLE = {}


def run_restricted(prefix, capture, env=None):
    """Captures into `capture` in a fresh Python behind `prefix` (setpriv
    ...), with `env` added to its environment; skips where this Python
    cannot run so."""
    key = tuple(prefix)
    if key not in RUNNABLE:
        probe = run_python("import camera_api", prefix=prefix)
        RUNNABLE[key] = probe.returncode == 0, probe.stderr[-300:]
    if not RUNNABLE[key][0]:
        pytest.skip("cannot run this Python as %s: %s" % (" ".join(prefix), RUNNABLE[key][1]))
    proc = run_python([*["-c", CAPTURE_AS], str(capture)], prefix=prefix, env=env)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    # Python passes over a TMPDIR it cannot write without a word.
    temp = result.pop("temp")
    if env and "TMPDIR" in env:
        assert temp == env["TMPDIR"]
    return result


@pytest.fixture
def open_folder():
    """A folder that every user may enter, on the system's temporary disk;
    needs root, to drop rights with setpriv."""
    if os.name != "posix" or os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv, to drop rights")
    folder = Path(tempfile.mkdtemp())
    os.chmod(folder, 0o755)
    yield folder
    subprocess.run(["chmod", "-R", "u+w", str(folder)])
    shutil.rmtree(folder)


@pytest.fixture
def restricted_temp():
    """The system temporary folder of the processes run_restricted starts
    (their TMPDIR): one of the test's own that every user may write, as
    /tmp, and where other processes leave nothing."""
    folder = Path(tempfile.mkdtemp())
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder)


NO_OVERRIDE = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"]
AS_USER = ["setpriv", "--reuid", "1000", "--regid", "1000", "--clear-groups"]


@LINUX
def test_a_folder_that_takes_no_new_files(open_folder, restricted_temp):
    # A Windows drive root for a standard user is such a folder: the capture
    # may be written, but nothing new made beside it.
    capture = open_folder / "aaa.pcd"
    camera_frame = write_cloud(capture, 200, colours=True)
    os.chmod(open_folder, 0o555)
    assert run_restricted(NO_OVERRIDE, capture, env={"TMPDIR": str(restricted_temp)}) == {"error": None}
    assert_holds_converted(capture, camera_frame)
    assert names(open_folder) == ["aaa.pcd"]
    assert os.listdir(restricted_temp) == []


@LINUX
def test_a_folder_that_takes_no_new_files_on_a_full_disk(open_folder, restricted_temp):
    disk = open_folder / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        capture = disk / "aaa.pcd"
        # Compressed, the capture is small; the converted cloud is written
        # uncompressed and needs more room than the disk has left.
        points = np.zeros((40000, 3))
        cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
        assert o3d.io.write_point_cloud(str(capture), cloud, compressed=True)
        before = capture.read_bytes()
        filler = disk / "filler"
        with open(filler, "wb") as f:
            try:
                f.write(b"\0" * (1 << 20))
            except OSError:
                pass
        os.chmod(disk, 0o555)
        result = run_restricted(NO_OVERRIDE, capture, env={"TMPDIR": str(restricted_temp)})
        assert result["error"] == "OSError" and result["errno"] == errno.EIO
        assert result["filename"] == str(capture)
        assert capture.read_bytes() == before
        assert names(disk) == ["aaa.pcd", "filler"]
        assert os.listdir(restricted_temp) == []
    finally:
        os.chmod(disk, 0o755)
        subprocess.run(["umount", str(disk)])


@LINUX
def test_another_users_capture_in_a_shared_folder(open_folder, restricted_temp):
    # A sticky folder lets nobody replace another user's file; writing it in
    # place, where its mode allows, keeps its owner and its inode.
    os.chmod(open_folder, 0o1777)
    capture = open_folder / "shared.pcd"
    camera_frame = write_cloud(capture)
    os.chown(capture, 65534, 65534)
    os.chmod(capture, 0o666)
    inode = os.stat(capture).st_ino
    assert run_restricted(AS_USER, capture, env={"TMPDIR": str(restricted_temp)}) == {"error": None}
    after = os.stat(capture)
    assert (after.st_uid, after.st_ino) == (65534, inode)
    assert_holds_converted(capture, camera_frame)
    assert names(open_folder) == ["shared.pcd"]
    assert os.listdir(restricted_temp) == []


@LINUX
def test_a_read_only_capture_is_refused_and_left_as_it_is(open_folder, restricted_temp):
    # The folder would let a replace through; the capture's mode would not
    # let an in-place write through, so neither may happen.
    os.chown(open_folder, 1000, 1000)
    capture = open_folder / "locked.pcd"
    write_cloud(capture)
    os.chown(capture, 1000, 1000)
    os.chmod(capture, 0o444)
    before = capture.read_bytes()
    result = run_restricted(AS_USER, capture, env={"TMPDIR": str(restricted_temp)})
    assert result["error"] == "OSError" and result["errno"] == errno.EIO
    assert result["filename"] == str(capture) and result["cause"] == "PermissionError"
    assert capture.read_bytes() == before
    assert names(open_folder) == ["locked.pcd"]
    assert os.listdir(restricted_temp) == []


@pytest.mark.skipif(os.name != "nt", reason="the read-only attribute is Windows'")
def test_a_capture_with_the_read_only_attribute_is_refused_and_left_as_it_is(cam, capture, tmp_path,
                                                                             system_temp):
    written = capture("locked.pcd")
    os.chmod(written, stat.S_IREAD)  # sets the attribute
    try:
        try:
            open(written, "r+b").close()
        except PermissionError:
            pass
        else:
            pytest.skip("the read-only attribute is not enforced here (Wine run as root)")
        before = written.read_bytes()
        with pytest.raises(OSError) as info:
            cam.get_pcd_file("c:\\aaa.pcd", POSE)
        assert info.value.errno == errno.EIO and info.value.filename == str(written)
        assert isinstance(info.value.__cause__, PermissionError)
        assert written.read_bytes() == before
        assert names(tmp_path) == ["locked.pcd"] and os.listdir(system_temp) == []
    finally:
        os.chmod(written, stat.S_IREAD | stat.S_IWRITE)


# ---------------------------------------------------------------------------
# The native route and Open3D's, on the same captures

@functools.lru_cache(maxsize=None)
def route_captures():
    """{name: (file bytes, whether the native route takes it)}."""
    rng = np.random.default_rng(41)
    grid = rng.uniform(-300, 300, (24, 3)).astype(np.float32).tolist()
    for i in range(0, 24, 5):
        grid[i] = [np.nan] * 3
    coloured = [tuple(p) + (int(c),) for p, c in zip(grid, rng.integers(0, 2**24, 24))]
    normals = [(p[0], 0.5, p[1], 0.25, 0x80A0B0C0, p[2], 0.125, 7) for p in grid]
    fields_shuffled = ["x", "normal_x", "y", "normal_y", "rgba", "z", "normal_z", "intensity"]
    with tempfile.TemporaryDirectory() as folder:
        compressed = Path(folder) / "compressed.pcd"
        write_cloud(compressed, 300, colours=True, normals=True, nan_rows=range(0, 300, 11),
                    compressed=True)
        compressed = compressed.read_bytes()
    # Enough rows of an odd size that reads in pieces split rows, and the
    # converted file is written in pieces too.
    many = rng.uniform(-300, 300, (150_000, 3)).astype(np.float32)
    many[::7] = np.nan
    odd_rows = [tuple(p) + (int(c), int(c) & 255)
                for p, c in zip(many.tolist(), rng.integers(0, 2**24, len(many)))]
    comments = b"".join(b"# " + b"%04d" % i * 200 + b"\n" for i in range(90))
    return {
        "150,000 rows of 17 bytes": (pcd_file(["x", "y", "z", "rgb", "intensity"], odd_rows,
                                              types=["f", "f", "f", "I", "B"]), True),
        "a header of 72 KB (comments)": (comments + pcd_file(["x", "y", "z"], grid), True),
        "compressed, with colours and normals": (compressed, True),
        "organised x y z with NaN": (pcd_file(["x", "y", "z"], grid, grid=(6, 4)), True),
        "rgb as U": (pcd_file(["x", "y", "z", "rgb"], coloured, types=["f", "f", "f", "I"]), True),
        "rgb as F, top byte set": (pcd_file(["x", "y", "z", "rgb"],
                                            [p[:3] + (rgb_float(0xFF000000 | p[3]),) for p in coloured]), True),
        "normals and rgba, fields shuffled, others skipped": (
            pcd_file(fields_shuffled, normals, types=["f", "f", "f", "f", "I", "f", "f", "f"]), True),
        "integer coordinates": (pcd_file(["x", "y", "z"], [(-5, 250, 70000), (7, 0, -9)],
                                         types=["h", "B", "i"]), True),
        "trailing bytes, CRLF header": (pcd_file(["x", "y", "z"], grid, end="\r\n", trailing=b"\0" * 9), True),
        "upper-case name": (pcd_file(["x", "y", "z"], grid), True),
        "ascii": (pcd_file(["x", "y", "z"], grid, "ascii"), True),
        "no points": (pcd_file(["x", "y", "z"], []), True),
        # Refused before any read:
        "8-byte coordinates": (pcd_file(["x", "y", "z"], grid, types=["d", "d", "d"]), False),
        "data cut short": (pcd_file(["x", "y", "z"], grid)[:-20], False),
        "no z": (pcd_file(["x", "y"], [(1, 2)]), False),
    }


ROUTE_CASES = list(route_captures())


def run_capture(cam, library, folder, name, content):
    """get_pcd_file on a fresh copy of a capture: (outcome, cloud arrays as
    bits, the file's bytes after)."""
    path = folder / name
    path.write_bytes(content)
    library.next_file = str(path)
    try:
        cloud = cam.get_pcd_file("p.pcd", POSE, 12.5)
    except Exception as e:  # noqa: BLE001 - the outcome is compared
        return type(e), None, path.read_bytes()
    arrays = [np.asarray(getattr(cloud, name)) for name in ("points", "colors", "normals")]
    assert all(a.dtype == np.float64 for a in arrays)
    return None, [a.view(np.uint64).tolist() for a in arrays], path.read_bytes()


def both_routes_agree(cam, library, tmp_path, monkeypatch, name, content):
    """Runs the capture natively and through Open3D: the same outcome, cloud
    and file. Gives whether the native route took it."""
    # Open3D's own reader and writer, watched where they sit: the native
    # route calls neither.
    calls = []
    for function in ("read_point_cloud", "write_point_cloud"):
        real = getattr(o3d.io, function)
        monkeypatch.setattr(o3d.io, function,
                            lambda *a, real=real, function=function: calls.append(function) or real(*a))
    (tmp_path / "native").mkdir()
    native = run_capture(cam, library, tmp_path / "native", name, content)
    native_calls, calls[:] = calls[:], []
    monkeypatch.setattr(camera_api, "o3d", Forward(o3d))
    (tmp_path / "open3d").mkdir()
    through_open3d = run_capture(cam, library, tmp_path / "open3d", name, content)
    assert native[0] == through_open3d[0]
    assert native[1] == through_open3d[1]
    assert native[2] == through_open3d[2]
    # Captures refused before any read are read by neither. A PCD capture
    # read natively is written natively; one of another format by Open3D's
    # writer, through a temporary file of an ASCII name.
    takes = "read_point_cloud" in calls and "read_point_cloud" not in native_calls
    assert takes or native_calls == calls
    if takes:
        pcd = name.lower().endswith(".pcd")
        assert native_calls == ([] if pcd else [c for c in calls if c == "write_point_cloud"])
    if takes and (native[1] is None or native[1][0]):  # a cloud of no points is not written
        assert native[0] is None and native[2] != content
    return takes


@pytest.mark.parametrize("case", ROUTE_CASES)
def test_both_routes_give_the_same_cloud_file_and_errors(cam, library, tmp_path, monkeypatch, case):
    content, takes = route_captures()[case]
    name = "capture.PCD" if case == "upper-case name" else "capture.pcd"
    assert both_routes_agree(cam, library, tmp_path, monkeypatch, name, content) == takes


# Every format Open3D's reader takes by name, read natively: the same cloud
# to the last bit as Open3D's own read of it (on an ASCII name), or the
# same refusal. The rows hold the value under test in point 2's z.
TEXT_ROWS = [["1.5", "-2.25", "300"], ["4", "5.0625", "600.125"], ["-7", "8.5", "900"],
             ["0.1", "0.2", "0.3"]]
NORMALS = ["0.6", "-0.8", "0"]
COLOURS = ["33", "200", "255"]  # 33 / 255 is not 33 * (1 / 255)


def text_rows(rows, extra=()):
    return "".join(" ".join(list(r) + list(extra)) + "\n" for r in rows).encode()


def ply_header(form, properties, count=4, before=""):
    return ("ply\nformat %s 1.0\n%selement vertex %d\n" % (form, before, count)
            + "".join("property %s %s\n" % p for p in properties) + "end_header\n").encode()


XYZ = [("float", "x"), ("float", "y"), ("float", "z")]
NXYZ = [("float", "nx"), ("float", "ny"), ("float", "nz")]
RGB = [("uchar", "red"), ("uchar", "green"), ("uchar", "blue")]

# Open3D's PTS reader on Windows reads no point from a file whose lines end
# in a line feed alone (it gives memory never written, and no error); it
# reads lines ended in CR LF, as its writer writes them, right. There the
# tables' .pts files end their lines so, for the routes to be compared.
def pts(text):
    return re.sub(rb"(?<!\r)\n", b"\r\n", text) if os.name == "nt" else text


# Each format, from rows of text: (file name, bytes).
TEXT_FORMATS = {
    "PCD ascii": lambda rows: ("capture.pcd", pcd_text(pcd_lines(points=len(rows), data="ascii"),
                                                       text_rows(rows))),
    "PLY ascii": lambda rows: ("capture.ply", ply_header("ascii", XYZ + NXYZ + RGB, len(rows))
                               + text_rows(rows, NORMALS + COLOURS)),
    "PLY ascii, doubles": lambda rows: ("capture.ply", ply_header("ascii", [("double", a) for a in "xyz"],
                                                                  len(rows)) + text_rows(rows)),
    "xyz": lambda rows: ("capture.xyz", text_rows(rows)),
    "xyzn": lambda rows: ("capture.xyzn", text_rows(rows, NORMALS)),
    "xyzrgb": lambda rows: ("capture.xyzrgb", text_rows(rows, ["0.25", "1", "0.5"])),
    "pts": lambda rows: ("capture.pts", pts(b"%d\n" % len(rows) + text_rows(rows))),
    "pts, intensity": lambda rows: ("capture.pts", pts(b"%d\n" % len(rows) + text_rows(rows, ["-17.5"]))),
    "pts, colours": lambda rows: ("capture.pts", pts(b"%d\n" % len(rows) + text_rows(rows, COLOURS))),
    "pts, intensity and colours": lambda rows: ("capture.pts", pts(b"%d\r\n" % len(rows)
                                                                  + text_rows(rows, ["0.5"] + COLOURS))),
}
# The value under test; those the check refuses, in every format or in some.
TOKENS = ["plain", "nan", "-nan", "inf", "-Infinity", "1e400", "1e-400", "+1", "0.1", "1.5x", "0x10"]
REFUSED_TOKENS = {"1.5x", "0x10"}
# The PLY reader refuses a real beyond its type's range, and then leaves the
# vertex unread; the file is refused.
PLY_REFUSED = {"inf", "-Infinity", "1e400"}


def text_case(kind, token):
    rows = [list(r) for r in TEXT_ROWS]
    if token != "plain":
        rows[1][2] = token
    return TEXT_FORMATS[kind](rows)


def ply_binary(order, properties, values):
    codes = {"float": "f", "double": "d", "uchar": "B", "char": "b", "short": "h", "ushort": "H",
             "int": "i", "uint": "I"}
    head = ply_header("binary_%s_endian" % order, properties, len(values))
    form = ("<" if order == "little" else ">") + "".join(codes[t] for t, _ in properties)
    return head + b"".join(struct.pack(form, *v) for v in values)


# Whole files of each format's other forms: {name: (file name, bytes, read natively)}.
FORM_CASES = {
    "PLY binary, little-endian, normals and colours": ("capture.ply", ply_binary(
        "little", XYZ + NXYZ + RGB, [(1.5, -2.25, 300, 0.6, -0.8, 0, 33, 200, 255),
                                     (float("nan"), float("inf"), -1e30, 0, 0, 1, 0, 0, 0)]), True),
    "PLY binary, big-endian, mixed types": ("capture.ply", ply_binary(
        "big", [("double", "x"), ("int", "y"), ("ushort", "z"), ("float", "intensity"),
                ("char", "red"), ("char", "green"), ("char", "blue")],
        [(0.1, -7, 65535, 2.5, -1, 127, 0), (1e300, 2**31 - 1, 0, 0, 5, 6, 7)]), True),
    "PLY, another element before the vertices": ("capture.ply", ply_header(
        "ascii", XYZ, 2, before="element face 1\nproperty list uchar int vertex_indices\n")
        + b"3 0 1 1\n1 2 3\n4 5 6\n", True),
    "PLY, y x z and float colours": ("capture.ply", ply_header(
        "ascii", [("float", "y"), ("float", "x"), ("float", "z"), ("float", "red"), ("float", "green"),
                  ("float", "blue"), ("uchar", "alpha")], 2) + b"1 2 3 0.5 1 300 9\n4 5 6 0 0 0 9\n", True),
    # strtol, which the PLY reader reads integers with, cannot hold 4294967295
    # where a long is 32 bits (Windows): the reader would take 2147483647.
    "PLY, integers signed and not": ("capture.ply", ply_header(
        "ascii", [("char", "x"), ("uint", "y"), ("short", "z")], 2) + b"+1 08 -32768\n-128 4294967295 7\n",
        os.name != "nt"),
    "PLY, no vertices": ("capture.ply", ply_header("ascii", XYZ, 0), True),
    "pts, colours beyond a byte": ("capture.pts", pts(b"2\n1 2 3 9 300 -1 +7\n4 5 6 9 2147483647 0 08\n"), True),
    "pts, a longer count line and more rows than counted": ("capture.pts", pts(b" 2 \n1 2 3\n4 5 6\n7 8 9\n"), True),
    "pts, tabs and double spaces after the first row": ("capture.pts", pts(b"2\n1 2 3\n4\t5  6\n"), True),
    "pts, lines ended CR CR LF (Open3D's writer on Windows)": ("capture.pts", b"2\r\r\n1 2 3\r\r\n4 5 6\r\r\n",
                                                               True),
    "xyz, CRLF, tabs and blank lines": ("capture.xyz", b"1\t2   3\r\n\n  4 5 6  \n", True),
    "xyz, a row of 1021 bytes": ("capture.xyz", b"1 2 3" + b" " * 1016 + b"\n4 5 6\n", True),
    # Open3D's reader misreads each: refused (the check is the same on both routes)
    "xyz, a row of 1022 bytes": ("capture.xyz", b"1 2 3" + b" " * 1017 + b"\n4 5 6\n", False),
    "pts, a row of 1022 bytes": ("capture.pts", pts(b"1\n1 2 3" + b" " * 1017 + b"\n"), False),
    "pts, 5 values a row": ("capture.pts", pts(b"1\n1 2 3 4 5\n"), False),
    "pts, a real as a colour": ("capture.pts", pts(b"1\n1.125 2.25 3.375 9 10.5 20 30\n"), False),
    "pts, a colour 1e2": ("capture.pts", pts(b"1\n1 2 3 9 10 20 1e2\n"), False),
    "pts, a tab in the first row": ("capture.pts", pts(b"1\n1\t2 3 4 5 6 7\n"), False),
    "pts, a carriage return between values": ("capture.pts", pts(b"1\n1 2\r3\n"), False),
    "pts, a space at the first row's end": ("capture.pts", pts(b"1\n1.125 2.25 3.375 4 5 6 \n"), False),
    "pts, a blank line after the count": ("capture.pts", pts(b"1\n\n1 2 3\n"), False),
    "pts, a blank line before the count": ("capture.pts", pts(b"\n1\n1 2 3\n"), False),
    "pts, a blank line among the rows": ("capture.pts", pts(b"2\n1 2 3\n\n4.25 5.125 6.0625\n"), False),
    "PLY, x z y": ("capture.ply", ply_header("ascii", [("float", "x"), ("float", "z"), ("float", "y")], 2)
                   + b"1 2 3\n4 5 6\n", False),
    "PLY, blue before red": ("capture.ply", ply_header("ascii", XYZ + RGB[::-1], 1) + b"1 2 3 4 5 6\n", False),
    "PLY, nx alone": ("capture.ply", ply_header("ascii", XYZ + NXYZ[:1], 2) + b"1 2 3 4\n4 5 6 7\n", False),
    "PLY, red alone, binary": ("capture.ply", ply_binary("little", XYZ + RGB[:1], [(1, 2, 3, 4)]), False),
    "PLY, x a list first": ("capture.ply", ply_header("ascii", [("list uchar float", "x")] + XYZ, 1)
                            + b"2 9 9 1 2 3\n", False),
    "PLY, a char of 300": ("capture.ply", ply_header("ascii", XYZ[:2] + [("char", "z")], 1) + b"1 2 300\n", False),
    "PLY, a float of 1e39": ("capture.ply", ply_header("ascii", XYZ, 1) + b"1 2 1e39\n", False),
    "PLY, a list count beyond its type": ("capture.ply", ply_header(
        "ascii", XYZ + [("list uchar int", "v")], 1) + b"1 2 3 300 1 2\n", False),
}
# The mends among them, where Open3D's reader reports success: what it gives
# is not what the file holds (some of it is memory never written).
MISREAD_AS_SUCCESS = {
    "pts, a real as a colour": [[1.125, 2.25, 3.375]], "pts, a space at the first row's end": [[1.125, 2.25, 3.375]],
    "pts, a blank line among the rows": [[1, 2, 3], [4.25, 5.125, 6.0625]],
    "PLY, x z y": [[1, 3, 2], [4, 6, 5]], "PLY, a char of 300": [[1, 2, 300]],
    "PLY, a float of 1e39": [[1, 2, 1e39]], "PLY, x a list first": [[1, 2, 3]],
}
MISREAD_COLOURS = {"pts, a colour 1e2": [[10 / 255, 20 / 255, 100 / 255]],
                   "pts, a tab in the first row": [[5 / 255, 6 / 255, 7 / 255]],
                   "PLY, blue before red": [[4 / 255, 5 / 255, 6 / 255]]}
MISREAD_NORMALS = {"PLY, nx alone": 2}


@pytest.mark.skipif(os.name != "nt", reason="Open3D's Windows build alone")
def test_the_pts_reader_on_windows_reads_nothing_from_lines_ended_by_a_line_feed(tmp_path):
    # So the native reader, which reads them as Open3D's reader does
    # elsewhere (and CR LF files as it does there), gives what it cannot.
    path = tmp_path / "capture.pts"
    path.write_bytes(b"2\n1.125 2.25 3.375\n4.25 5.125 6.0625\n")
    got = np.asarray(o3d.io.read_point_cloud(str(path)).points)
    assert not np.array_equal(got, [[1.125, 2.25, 3.375], [4.25, 5.125, 6.0625]])
    path.write_bytes(b"2\r\n1.125 2.25 3.375\r\n4.25 5.125 6.0625\r\n")
    np.testing.assert_array_equal(np.asarray(o3d.io.read_point_cloud(str(path)).points),
                                  [[1.125, 2.25, 3.375], [4.25, 5.125, 6.0625]])


def every_format_case():
    cases = {}
    for kind in TEXT_FORMATS:
        for token in TOKENS:
            refused = token in REFUSED_TOKENS or (kind.startswith("PLY") and token in PLY_REFUSED)
            cases["%s: %s" % (kind, token)] = (*text_case(kind, token), not refused)
    cases.update(FORM_CASES)
    return cases


EVERY_FORMAT = every_format_case()


@pytest.mark.parametrize("case", sorted(EVERY_FORMAT))
def test_every_format_read_natively_as_open3d_reads_it(cam, library, tmp_path, monkeypatch, case):
    name, content, takes = EVERY_FORMAT[case]
    assert both_routes_agree(cam, library, tmp_path, monkeypatch, name, content) == takes
    if not takes:
        # Refused before any read, on either route, the capture as it was.
        assert_refused(cam, tmp_path / "open3d" / name, content, "malformed")


@pytest.mark.parametrize("case", sorted(set(MISREAD_AS_SUCCESS) | set(MISREAD_COLOURS) | set(MISREAD_NORMALS)))
def test_the_reader_misreads_what_the_formats_refuse(tmp_path, case):
    # Why each is refused: Open3D's reader gives a cloud other than the
    # file's, and says nothing of it. Should a later Open3D read one right,
    # this says so.
    name, content, _ = FORM_CASES[case]
    path = tmp_path / name
    path.write_bytes(content)
    cloud = o3d.io.read_point_cloud(str(path))
    points, colours, normals = (np.asarray(a) for a in (cloud.points, cloud.colors, cloud.normals))
    if case in MISREAD_AS_SUCCESS:
        truth = np.array(MISREAD_AS_SUCCESS[case], dtype=float)
        assert points.shape != truth.shape or not np.array_equal(points, truth)
    if case in MISREAD_COLOURS:
        truth = np.array(MISREAD_COLOURS[case])
        assert colours.shape != truth.shape or not np.allclose(colours, truth)
    if case in MISREAD_NORMALS:
        # normals where the file has one value of each: memory never written
        assert len(normals) == MISREAD_NORMALS[case] and not np.array_equal(normals[:, 1:], np.zeros((2, 2)))


# A folder name outside ASCII, which Open3D's reader and writer open
# through a narrow path on Windows: "café" may become "cafe", another file.
NON_ASCII = "café 点云"
FOLDER_FORMATS = {"PCD ascii": ("capture.pcd", {"write_ascii": True}), "PCD binary": ("capture.pcd", {}),
                  "PLY ascii": ("capture.ply", {"write_ascii": True}), "PLY binary": ("capture.ply", {}),
                  "xyzrgb": ("capture.xyzrgb", {}), "pts": ("capture.pts", {})}


def recording_open3d_io(monkeypatch, seen):
    """Open3D's reader and writer, patched where they sit to record the
    names they are handed. The module's `o3d` stays the open3d it imported
    (the route looks at that object, not at its attributes), so the route
    is the one a user's run takes."""
    for function in ("read_point_cloud", "write_point_cloud"):
        real = getattr(o3d.io, function)
        monkeypatch.setattr(o3d.io, function, lambda path, *a, real=real, function=function:
                            seen.append((function, os.fspath(path))) or real(path, *a))


def capture_in(folder, name, **options):
    """A capture written under an ASCII name and moved into folder (Open3D's
    writer cannot open the folder's name on Windows)."""
    folder.mkdir(exist_ok=True)
    staged = folder.parent / name
    camera_frame = write_cloud(staged, 60, colours=name.endswith((".xyzrgb", ".pts")) or None, **options)
    os.replace(staged, folder / name)
    return folder / name, camera_frame


def points_of(path):
    """The points in path, read by Open3D under an ASCII name."""
    staged = path.parents[1] / ("read-back" + path.suffix)
    shutil.copyfile(path, staged)
    try:
        return points_in(staged)
    finally:
        staged.unlink()


@pytest.mark.parametrize("kind", FOLDER_FORMATS)
def test_a_capture_in_a_folder_named_outside_ascii_is_read_by_the_module(cam, library, tmp_path, monkeypatch,
                                                                          kind):
    name, options = FOLDER_FORMATS[kind]
    path, camera_frame = capture_in(tmp_path / NON_ASCII, name, **options)
    seen = []
    recording_open3d_io(monkeypatch, seen)
    library.next_file = str(path)
    cloud = cam.get_pcd_file("p.pcd", POSE)
    # Open3D's reader is handed nothing; its writer (formats other than
    # PCD) only a temporary file of an ASCII name, elsewhere.
    assert [f for f, _ in seen if f == "read_point_cloud"] == []
    assert all(p.isascii() and NON_ASCII not in p for _, p in seen), seen
    assert len(seen) == (0 if name.endswith(".pcd") else 1)
    np.testing.assert_allclose(np.asarray(cloud.points), converted(camera_frame), rtol=2e-7, atol=1e-3)
    np.testing.assert_allclose(points_of(path), converted(camera_frame), rtol=2e-7, atol=1e-3)
    assert names(path.parent) == [name]


@pytest.mark.parametrize("kind", ["PCD ascii", "PLY binary", "pts"])
def test_a_rebound_o3d_still_sees_the_procedures_read_of_the_capture(cam, library, tmp_path, monkeypatch, kind):
    name, options = FOLDER_FORMATS[kind]
    path, camera_frame = capture_in(tmp_path / NON_ASCII, name, **options)
    reads = []
    monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(
        o3d.io, read_point_cloud=lambda p: reads.append(p) or o3d.io.read_point_cloud(p))))
    library.next_file = str(path)
    if sys.platform.startswith("linux"):  # where Open3D opens any name
        cloud = cam.get_pcd_file("p.pcd", POSE)
        np.testing.assert_allclose(np.asarray(cloud.points), converted(camera_frame), rtol=2e-7, atol=1e-3)
    else:  # Open3D cannot open it there: no points, or its own warning's text fails to decode
        with pytest.raises((OSError, UnicodeDecodeError)):
            cam.get_pcd_file("p.pcd", POSE)
    assert reads == [str(path)]


@pytest.mark.parametrize("kind", FOLDER_FORMATS)
def test_the_tools_read_a_file_in_a_folder_named_outside_ascii_as_open3d_reads_it(tmp_path, monkeypatch, kind):
    from camera_api_tools import _cloud_file
    name, options = FOLDER_FORMATS[kind]
    path, _ = capture_in(tmp_path / NON_ASCII, name, **options)
    staged = tmp_path / ("ascii" + path.suffix)
    shutil.copyfile(path, staged)
    expected = o3d.io.read_point_cloud(str(staged))
    seen = []
    recording_open3d_io(monkeypatch, seen)
    cloud = _cloud_file.read(str(path))
    assert seen == []
    for attribute in ("points", "normals", "colors"):
        got, want = (np.asarray(getattr(c, attribute)) for c in (cloud, expected))
        assert got.dtype == want.dtype and got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


# Captures the check passes that no native reader decodes: left to Open3D
# under an ASCII name, refused under another.
NOT_NATIVE = {
    "x of COUNT 2": pcd_text(pcd_lines(fields="x y z", counts="2 1 1"), b"\1" * 16 * 3),
    "rgb as I": pcd_text(pcd_lines(fields="x y z rgb", sizes="4 4 4 4", types="F F F I", counts="1 1 1 1"),
                         np.array([[1, 2, 3, 0]] * 3, "<f4").tobytes()),
}


@pytest.mark.parametrize("case", NOT_NATIVE)
@pytest.mark.parametrize("folder", ["ascii", NON_ASCII])
def test_a_capture_no_native_reader_decodes(cam, library, tmp_path, monkeypatch, case, folder):
    path = tmp_path / folder / "capture.pcd"
    path.parent.mkdir()
    path.write_bytes(NOT_NATIVE[case])
    seen = []
    recording_open3d_io(monkeypatch, seen)
    library.next_file = str(path)
    if folder == "ascii":
        cam.get_pcd_file("p.pcd", POSE)
        assert seen[0] == ("read_point_cloud", str(path))
        return
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.errno == errno.EIO and info.value.filename == str(path)
    assert "its name is not ASCII" in str(info.value) and "left as it was" in str(info.value)
    assert path.read_bytes() == NOT_NATIVE[case] and seen == []


@pytest.mark.parametrize("sample", sample_names() or ["(none)"])
def test_both_routes_on_files_of_other_tools(cam, library, samples, tmp_path, monkeypatch, sample):
    both_routes_agree(cam, library, tmp_path, monkeypatch, "capture.pcd", (samples / sample).read_bytes())


def test_an_o3d_rebound_during_the_conversion_writes_the_capture(cam, library, capture, monkeypatch):
    # Read natively; the object's own cvt_points then rebinds `o3d`: the
    # write-back goes through the new one, as the procedure's step 6 does.
    path = capture(colours=True)
    writes = []
    recording = Forward(o3d, io=Forward(o3d.io, write_point_cloud=lambda *a: writes.append(a[0])
                                        or o3d.io.write_point_cloud(*a)))
    convert = type(cam).cvt_points

    def cvt_points(self, *args):
        monkeypatch.setattr(camera_api, "o3d", recording)
        return convert(self, *args)

    monkeypatch.setattr(type(cam), "cvt_points", cvt_points, raising=False)
    cam.get_pcd_file("p.pcd", POSE)
    # Beside the capture, to replace it; on Windows, which never replaces
    # it, in the temporary folder, to be copied over it.
    beside = str(path.parent) if os.name != "nt" else tempfile.gettempdir()
    assert len(writes) == 1 and os.path.dirname(writes[0]) == beside
