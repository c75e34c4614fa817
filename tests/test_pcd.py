"""The capture file: what get_pcd_file checks before it reads, what a cloud
read with no points or converted into non-finite points means, and the
write-back that never loses the capture, on real files and real Open3D, in
every place a capture may sit (folders that take no new files, other users'
files, hard links, extended attributes, long names, other formats, full
disks)."""
import errno
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import (DEFAULT_MATRIX, POSE, WRITER_FAULTS, Forward, fake_writer, reference_conversion,
                      run_python, write_cloud)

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
    assert str(missing) in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("make, error", [
    (lambda folder: folder, IsADirectoryError),
    (lambda folder: (os.mkfifo(folder / "fifo.pcd"), folder / "fifo.pcd")[1], OSError),
    (lambda folder: "/dev/zero", OSError),
], ids=["folder", "FIFO", "device"])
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
# A conversion that makes finite points non-finite

@pytest.mark.parametrize("pose, hand_eye", [
    ([0, 0, 0, np.nan, 0, 0], None),
    ([0, 0, 0, 0, np.inf, 0], None),
    ([None, 0, 0, 0, 0, 0], None),            # numpy takes None for NaN
    ([1e308, 0, 0, 0, 0, 0], np.array([[1, 0, 0, 1e308], [0, 1, 0, 0], [0, 0, 1, 0],
                                       [0, 0, 0, 1.0]])),  # overflow
    ([0] * 6, np.where(np.eye(4) == 1, np.nan, 0.0)),
], ids=["NaN angle", "infinite angle", "None", "overflow", "NaN hand-eye matrix"])
def test_a_conversion_to_non_finite_points_raises_and_keeps_the_capture(
        cam, capture, pose, hand_eye):
    written = capture(nan_rows=[3, 4])
    before = written.read_bytes()
    if hand_eye is not None:
        cam.set_eye_hand_matrix(hand_eye)
    with np.errstate(all="ignore"), pytest.raises(ValueError) as info:
        cam.get_pcd_file("p.pcd", pose)
    message = str(info.value)
    assert "of the capture's 48 finite points" in message
    assert "pose" in message and "hand-eye matrix" in message and "unchanged" in message
    assert written.read_bytes() == before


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


KEPT = "camera_api-backup-"


@pytest.mark.parametrize("fault", ["refused from the start", "stopped part way, then refused"])
def test_an_in_place_copy_that_cannot_write_the_capture(cam, capture, tmp_path, system_temp, monkeypatch,
                                                        fault):
    # Refused from the start (a file system turned read-only just before
    # the copy): nothing was written, so the capture is unchanged and
    # nothing kept. Stopped part way and refused when putting the capture
    # back: its bytes are kept, whole, beside a record naming it, and the
    # capture left is one no reader takes for a whole point cloud.
    written = capture()
    before = written.read_bytes()
    os.link(written, tmp_path / "second_link.pcd")  # copied over in place, not replaced
    real_open = io.open
    opened = []

    def open_refusing_to_write_the_capture(file, mode="r", *args, **kwargs):
        if os.fspath(file) == str(written) and "+" in mode:
            opened.append(mode)
            if fault == "refused from the start" or len(opened) > 1:
                raise OSError(errno.EROFS, "planted", file)
            return WritesFailAfterTheFirst(real_open(file, mode, *args, **kwargs))
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(io, "open", open_refusing_to_write_the_capture)
    with pytest.raises(OSError) as info:
        cam.get_pcd_file("p.pcd", POSE)
    monkeypatch.setattr(io, "open", real_open)
    assert info.value.errno == errno.EIO and info.value.filename == str(written)
    assert type(info.value.__cause__) is OSError and info.value.__cause__.errno in (errno.EROFS, errno.EIO)
    if fault == "refused from the start":
        assert "could not write the converted point cloud back" in str(info.value)
        assert "the capture file is unchanged" in str(info.value)
        assert written.read_bytes() == before and os.listdir(system_temp) == []
        return
    backup, record = sorted(system_temp.iterdir())
    assert backup.name.startswith(KEPT) and record.name == backup.name + ".capture"
    assert "original bytes are kept in %r" % str(backup) in str(info.value)
    assert backup.read_bytes() == before and record.read_bytes() == os.fsencode(str(written))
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
    assert sorted(system_temp.iterdir()) == [backup, record]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs."""
    mount = tmp_path / "disk"
    mount.mkdir()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip("cannot mount a tmpfs here: %s" % e)
    yield mount
    subprocess.run(["umount", str(mount)], check=False)


def test_a_full_disk_during_write_back_raises_and_keeps_the_capture(cam, library, small_disk):
    capture = small_disk / "capture.pcd"
    # Points and colours of a 320 x 240 grid in the module's own writer's
    # format: 16 bytes a point, about 1.2 MB on a 2 MiB disk.
    write_cloud(capture, 320 * 240, colours=True, nan_rows=range(0, 320 * 240, 97))
    before = capture.read_bytes()
    library.next_file = str(capture)
    with pytest.raises(OSError, match="cut short") as info:
        cam.get_pcd_file("p.pcd", POSE)
    assert info.value.filename == str(capture)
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


@pytest.mark.parametrize("extension, options", [
    (".ply", {}), (".ply", {"write_ascii": True}), (".xyz", {}), (".xyzn", {}), (".xyzrgb", {}),
    (".pts", {}), (".pcd", {"write_ascii": True}), (".pcd", {"compressed": True}),
])
def test_captures_of_every_format_the_writer_knows(cam, capture, extension, options):
    written = capture("capture" + extension, count=40, colours=True, normals=True, **options)
    camera_frame = points_in(written)
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(written.parent) == ["capture" + extension]


def test_a_long_file_name_is_written_back(cam, capture):
    name = "c" * (255 - len(".pcd")) + ".pcd"  # the longest a name may be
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


def test_a_system_temporary_folder_with_a_non_ascii_name(cam, capture, tmp_path, monkeypatch):
    # A Windows user name in Chinese puts such a name in the temporary
    # folder's path, which Open3D's writer cannot open there.
    temp = tmp_path.parent / (tmp_path.name + " 临时文件")
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    written = capture(count=60)
    camera_frame = points_in(written)
    os.link(written, tmp_path / "second_link.pcd")  # the in-place route, through that folder
    cam.get_pcd_file("p.pcd", POSE)
    assert_holds_converted(written, camera_frame)
    assert names(tmp_path) == ["capture.pcd", "second_link.pcd"] and os.listdir(temp) == []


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
