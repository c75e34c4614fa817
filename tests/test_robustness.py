"""A capture under stress: a KeyboardInterrupt at every step of it, several
threads converting and capturing at once, and a capturing process killed at
random moments. The capture file must be whole (as captured, or holding the
converted points), and the temporary files left none, or (after a kill)
only the module's own, which the next capture there removes; threads must
give what the same calls give alone."""
import io
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import POSE, Forward, run_python, write_cloud
from support import file_state
from test_pcd import assert_holds_converted
from test_pcd import converted as converted_points

EXTRA = 42.0
ROUTES = ["replace beside", "copy in place"]
# The module's temporary files: beside a capture, and in the system's
# temporary folder (the converted cloud; the capture's bytes kept aside,
# named after the capture's identity, and their partial copy).
BESIDE = re.compile(r"\.camera_api-[a-z0-9_]{8}\.pcd")
BACKUP = re.compile(r"camera_api-backup-[0-9a-f]{16}(-[0-9]+)?\.pcd")
ELSEWHERE = re.compile(r"camera_api-[a-z0-9_]{8}\.pcd|%s(\.partial)?" % BACKUP.pattern)
# What else a kill can leave there: the record of a backup, which names its
# capture and the lock its copier held. (The lock lives in a fixed place of
# its own, never in the temporary folder.)
RECORD = re.compile(BACKUP.pattern + r"\.capture")


def converted_from(camera_frame):
    """The check that a file holds the camera-frame points converted, as
    Open3D reads it back, NaN rows where they were (for file_state)."""
    return lambda path: assert_holds_converted(path, camera_frame, extra=EXTRA)


class Capture:
    """A real capture file in a folder of its own, on one of the write-back's
    routes: a file that the replace keeps whole, or one with a second hard
    link, which only an in-place copy keeps whole."""

    def __init__(self, folder, route, count=60):
        folder.mkdir()
        self.path = folder / "capture.pcd"
        self.camera_frame = write_cloud(self.path, count, colours=True, nan_rows=(1, count // 2))
        self.original = self.path.read_bytes()
        self.names = ["capture.pcd"]
        if route == "copy in place":
            os.link(self.path, folder / "second_link.pcd")
            self.names.append("second_link.pcd")

    def restore(self):
        """Puts the captured bytes back, in place (a hard link stays)."""
        with open(self.path, "r+b") as f:
            f.write(self.original)
            f.truncate()

    def state(self):
        return file_state(self.path, self.original, converted_from(self.camera_frame))

    def left_beside(self):
        return sorted(set(os.listdir(self.path.parent)) - set(self.names))


def capture_once(cam, library, capture):
    """One get_pcd_file of the capture; gives what it raised, or None."""
    library.reset()
    library.next_file = str(capture.path)
    try:
        cam.get_pcd_file("c:\\aaa.pcd", POSE, EXTRA)
    except BaseException as e:  # noqa: B036 - KeyboardInterrupt is what is looked for
        return e
    return None


# ---------------------------------------------------------------------------
# KeyboardInterrupt at every step

class Interruptions:
    """Once armed with n, raises KeyboardInterrupt at the n-th call of any of
    the functions it wraps, counted together, and notes which it was."""

    def __init__(self):
        self.at = None
        self.where = None

    def arm(self, at):
        self.at, self.calls, self.where, self.error = at, 0, None, None

    def disarm(self):
        self.at = None

    def wrap(self, name, function):
        def wrapped(*args, **kwargs):
            if self.at is not None:
                self.calls += 1
                if self.calls == self.at:
                    self.where = name
                    self.error = KeyboardInterrupt("interrupted at call %d: %s" % (self.at, name))
                    if name in CLOSED_WHEN_INTERRUPTED:
                        function(*args, **kwargs)
                    raise self.error
            return function(*args, **kwargs)
        return wrapped


# A Ctrl-C reaches Python code between calls, so a close that the module
# calls has closed its file before an interrupt comes out of it. Interrupted
# before it closes, as elsewhere, the file would stay open for the test's
# whole run, and Windows removes no open file: there the interrupt comes
# after the close, as it would.
CLOSED_WHEN_INTERRUPTED = {"os.close", "file.close"} if os.name == "nt" else set()


class InterruptibleFile:
    """A file object whose methods the interruptions count."""

    def __init__(self, file, interruptions):
        self._file = file
        self._interruptions = interruptions

    def __getattr__(self, name):
        return self._interruptions.wrap("file." + name, getattr(self._file, name))


# What the write-back works through, looked up at the time of each call.
FILE_OPERATIONS = [(os, name) for name in ["fspath", "stat", "fstat", "open", "close", "chmod", "replace",
                                           "scandir", "unlink", "geteuid", "listxattr", "fsync", "fsdecode"]
                   if hasattr(os, name)]
FILE_OPERATIONS += [(os.path, "realpath"), (os.path, "split"), (os.path, "splitext"),
                    (os, "urandom"), (tempfile, "gettempdir"), (time, "time")]


@pytest.fixture
def python_handles_sigint():
    # An interrupt that stops a best-effort step comes out again as a Ctrl-C
    # arriving then would: through Python's SIGINT handler. A process started
    # in the background of a shell ignores SIGINT, and so would that Ctrl-C;
    # the handler is put in place for the test, whatever started it.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def interruptions(monkeypatch, python_handles_sigint):
    i = Interruptions()
    for module, name in FILE_OPERATIONS:
        monkeypatch.setattr(module, name, i.wrap("%s.%s" % (module.__name__, name), getattr(module, name)))
    real_open = io.open

    def counted_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        return InterruptibleFile(f, i) if i.at is not None else f

    monkeypatch.setattr(io, "open", i.wrap("io.open", counted_open))
    return i


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt("interrupted")


def writer_stopped(keep):
    """A writer interrupted partway through its file: it leaves keep(size)
    of the bytes it wrote."""
    def write_point_cloud(name, cloud):
        assert o3d.io.write_point_cloud(name, cloud)
        with open(name, "r+b") as f:
            f.truncate(keep(os.path.getsize(name)))
        raise KeyboardInterrupt("interrupted while writing")
    return write_point_cloud


def writer(write_point_cloud):
    return lambda monkeypatch, cam, library: monkeypatch.setattr(
        camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, write_point_cloud=write_point_cloud)))


STEPS = {
    "the capture library": lambda monkeypatch, cam, library: library.fail.update(
        get_pcd_file=KeyboardInterrupt("interrupted")),
    "the reader": lambda monkeypatch, cam, library: monkeypatch.setattr(
        camera_api, "o3d", Forward(o3d, io=Forward(o3d.io, read_point_cloud=interrupt))),
    "np.asarray": lambda monkeypatch, cam, library: monkeypatch.setattr(
        camera_api, "np", Forward(np, asarray=interrupt)),
    "cvt_points": lambda monkeypatch, cam, library: monkeypatch.setattr(
        cam, "cvt_points", interrupt, raising=False),
    "Vector3dVector": lambda monkeypatch, cam, library: monkeypatch.setattr(
        camera_api, "o3d", Forward(o3d, utility=Forward(o3d.utility, Vector3dVector=interrupt))),
    "the writer, before it writes": writer(interrupt),
    "the writer, with nothing written": writer(writer_stopped(lambda size: 0)),
    "the writer, with its header written": writer(writer_stopped(lambda size: 200)),
    "the writer, half way": writer(writer_stopped(lambda size: size // 2)),
    "the writer, a byte short": writer(writer_stopped(lambda size: size - 1)),
    "the writer, all written": writer(writer_stopped(lambda size: size)),
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("step", STEPS)
def test_an_interrupt_at_each_step_leaves_the_capture_as_captured(cam, library, tmp_path, system_temp,
                                                                 monkeypatch, route, step):
    capture = Capture(tmp_path / "capture", route)
    library.reset()
    STEPS[step](monkeypatch, cam, library)
    library.next_file = str(capture.path)
    with pytest.raises(KeyboardInterrupt):
        cam.get_pcd_file("c:\\aaa.pcd", POSE, EXTRA)
    assert capture.state() == "captured"
    assert capture.left_beside() == [] and os.listdir(system_temp) == []


@pytest.mark.parametrize("route", ROUTES)
def test_an_interrupt_at_each_file_operation(cam, library, tmp_path, system_temp, interruptions, route):
    # Every call the write-back (and the checks before it) makes through os,
    # io, tempfile and its files, interrupted in turn: the first, then the
    # second, ... until a capture runs to its end untouched.
    capture = Capture(tmp_path / "capture", route)
    seen = []
    for n in itertools.count(1):
        capture.restore()
        interruptions.arm(n)
        try:
            raised = capture_once(cam, library, capture)
        finally:
            interruptions.disarm()
        where = interruptions.where
        seen.append((n, where, type(raised).__name__, capture.state()))
        assert capture.left_beside() == [] and os.listdir(system_temp) == [], seen[-1]
        if where is None:  # nothing left to interrupt: the capture ran to its end
            assert raised is None and seen[-1][3] == "converted"
            break
        # The interrupt always comes out: as it is, the capture as captured;
        # or, where it stopped a best-effort step (the sweep of stale files,
        # the removal of temporary files), once that step is done, again as
        # a Ctrl-C arriving then would, and then the capture may be complete.
        assert isinstance(raised, KeyboardInterrupt), seen[-1]
        assert seen[-1][3] == "captured" or raised is not interruptions.error, seen[-1]
        assert n < 1000
    interrupted = seen[:-1]
    print("\n%s: %d interruption points, %d left the capture as captured, %d converted" % (
        route, len(interrupted), sum(s[3] == "captured" for s in interrupted),
        sum(s[3] == "converted" for s in interrupted)))
    # The steps that matter most were among those interrupted.
    wheres = {where for _, where, _, _ in interrupted}
    assert {"os.open", "os.fsync", "os.chmod", "os.stat", "io.open", "file.close"} <= wheres
    assert ("os.replace" if route == "replace beside" else "file.write") in wheres


# ---------------------------------------------------------------------------
# Threads

THREADS = 4
ROUNDS = 4


def test_threads_converting_and_capturing_at_once_give_the_single_thread_results(cam, library, tmp_path):
    # Each thread converts a large cloud of its own (the native path, which
    # lets other threads run meanwhile) and captures into a file of its own,
    # all through one camera object and the one capture library; each
    # result must be bit for bit the one the same call gives alone.
    rng = np.random.default_rng(11)
    poses = [list(rng.uniform(-500, 500, 3)) + list(rng.uniform(-180, 180, 3)) for _ in range(THREADS)]
    clouds = [rng.uniform(-1000, 1000, (200_000, 3)) for _ in range(THREADS)]
    captures = []
    for i in range(THREADS):
        path = tmp_path / ("capture%d.pcd" % i)
        write_cloud(path, 20_000, colours=True, nan_rows=range(0, 20_000, 9), seed=i)
        captures.append((path, path.read_bytes()))

    def convert(i):
        return cam.cvt_points(poses[i], clouds[i], i)

    def capture(i):
        path, original = captures[i]
        path.write_bytes(original)
        cloud = cam.get_pcd_file(str(path), poses[i], i)  # the library gives the path back
        return np.asarray(cloud.points).tobytes(), path.read_bytes()

    alone = [(convert(i).tobytes(), capture(i)) for i in range(THREADS)]
    assert all(convert(i).flags.owndata for i in range(THREADS))  # the native path
    start = threading.Barrier(THREADS)
    failures = []

    def work(i):
        try:
            start.wait()
            for r in range(ROUNDS):
                if (i + r) % 2:  # some threads capture while others convert
                    assert capture(i) == alone[i][1]
                    assert convert(i).tobytes() == alone[i][0]
                else:
                    assert convert(i).tobytes() == alone[i][0]
                    assert capture(i) == alone[i][1]
        except BaseException as e:  # noqa: B036 - reported below
            failures.append((i, repr(e)))

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # hand the GIL over as often as it goes
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    assert failures == []
    assert sorted(os.listdir(tmp_path)) == sorted(path.name for path, _ in captures)
    assert len(library.calls) == THREADS * (ROUNDS + 1)


# ---------------------------------------------------------------------------
# What a kill leaves

# Forks a capturing process for each kill, in a folder of its own (with a
# system temporary folder of its own), kills it with SIGKILL at a random
# moment within a few captures' time, and says what it did. A child puts the
# capture back as captured in one step (os.replace) before each capture, so
# the file is, at any moment, as captured or converted once.
KILLER = textwrap.dedent("""
    import json, os, random, signal, sys, tempfile, time
    import camera_api
    from sources import VarnoqShoot

    root, route, kills, budget, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    pose, extra = json.loads(sys.argv[6])
    original = open(os.path.join(root, "original.pcd"), "rb").read()
    cam = camera_api.camera()
    rng = random.Random(seed)

    def put_back(folder):
        new = os.path.join(folder, "restore.tmp")
        with open(new, "wb") as f:
            f.write(original)
        if route == "copy in place":
            os.link(new, os.path.join(folder, "link.tmp"))
            os.replace(os.path.join(folder, "link.tmp"), os.path.join(folder, "second_link.pcd"))
        os.replace(new, os.path.join(folder, "capture.pcd"))

    def capture(folder):
        put_back(folder)
        VarnoqShoot.next_file = os.path.join(folder, "capture.pcd")
        cam.get_pcd_file("c:\\\\aaa.pcd", pose, extra)

    def folder_for(name):
        folder = os.path.join(root, name)
        os.makedirs(os.path.join(folder, "system temp"))
        tempfile.tempdir = os.path.join(folder, "system temp")
        return folder

    start = time.perf_counter()
    capture(folder_for("timing"))
    took = time.perf_counter() - start
    done = []
    for k in range(kills):
        if time.perf_counter() - start > budget:
            break
        folder = folder_for("kill%03d" % k)
        put_back(folder)
        pid = os.fork()
        if pid == 0:
            try:
                while True:
                    capture(folder)
                    time.sleep(took / 3)  # the arm moves on
            finally:
                os._exit(1)
        time.sleep(rng.uniform(0, 3 * took))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status
        done.append(folder)
    print(json.dumps({"took": took, "killed": done}))
""")
KILLS = 40


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork and SIGKILL")
@pytest.mark.parametrize("route", ROUTES)
def test_a_capture_killed_at_any_moment_stays_whole(tmp_path, route):
    original = tmp_path / "original.pcd"
    camera_frame = write_cloud(original, 20_000, colours=True, nan_rows=range(0, 20_000, 7))
    proc = run_python(["-c", KILLER, str(tmp_path), route, str(KILLS), "60", "7", json.dumps([POSE, EXTRA])])
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    assert len(report["killed"]) >= 5
    kept = {"capture.pcd", "restore.tmp", "system temp"}
    if route == "copy in place":
        kept |= {"second_link.pcd", "link.tmp"}
    states = []
    for folder in map(Path, report["killed"]):
        left = set(os.listdir(folder)) - kept
        assert all(BESIDE.fullmatch(name) for name in left), left
        elsewhere = os.listdir(folder / "system temp")
        assert all(ELSEWHERE.fullmatch(name) or RECORD.fullmatch(name) for name in elsewhere), elsewhere
        try:
            states.append(file_state(folder / "capture.pcd", original.read_bytes(),
                                     converted_from(camera_frame)))
        except AssertionError:
            # An in-place copy cannot be made in one step: a kill in the
            # middle of it leaves the capture with its head blanked, which
            # no reader takes for a whole cloud, its bytes as captured kept
            # in a backup, under its own name only once whole, beside a
            # record naming the capture.
            if route != "copy in place":
                raise
            capture = folder / "capture.pcd"
            assert len(o3d.io.read_point_cloud(str(capture)).points) == 0
            assert any(BACKUP.fullmatch(name) and
                       (folder / "system temp" / name).read_bytes() == original.read_bytes() and
                       (folder / "system temp" / (name + ".capture")).read_bytes().split(b"\0")[0] ==
                       os.fsencode(str(capture))
                       for name in elsewhere), "a capture cut by a kill, and no copy of it kept"
            states.append("cut, kept in the backup")
        states[-1] += ", %d left beside, %d in the system temporary folder" % (len(left), len(elsewhere))
    print("\n%s: %d kills (a capture took %.1f ms)" % (route, len(states), 1000 * report["took"]))
    for state in sorted(set(states)):
        print("  %2d x %s" % (states.count(state), state))


def test_the_next_in_place_capture_removes_what_a_kill_left_in_the_system_temporary_folder(
        cam, library, tmp_path, system_temp, monkeypatch):
    capture = Capture(tmp_path / "capture", "copy in place")
    here = tmp_path / "current folder"
    here.mkdir()
    monkeypatch.chdir(here)
    stale = ["camera_api-abcdefgh.pcd", "camera_api-a1b2_c3d.pcd"]
    kept = ["camera_api-freshone.pcd",          # too young: a capture may be writing it
            "camera_api-notours.txt.pcd",       # not the module's pattern
            # a kill in the middle of an in-place copy leaves the capture's
            # only whole copy here
            "camera_api-backup-abcdefgh.pcd",
            "notes.pcd"]
    old = time.time() - 120
    for folder in (system_temp, here):
        for name in stale + kept:
            (folder / name).write_bytes(b"left by a killed process")
            if name != "camera_api-freshone.pcd":
                os.utime(folder / name, (old, old))
    assert capture_once(cam, library, capture) is None
    assert capture.state() == "converted"
    assert sorted(os.listdir(system_temp)) == sorted(kept)
    # The current folder is not the system's temporary folder.
    assert sorted(os.listdir(here)) == sorted(stale + kept)


# ---------------------------------------------------------------------------
# Two processes capturing to one name

# A capture library in a process of its own: it captures the cloud prepared
# for this process (CAPTURE_AS names it) into `path`; told to, it stops with
# the file open, before it writes, until the test lets it go on. Every step
# leaves a mark file beside the capture, for the test to wait on.
TWO_PROCESS_LIBRARY = textwrap.dedent("""
    import os, time

    def mark(name, text=""):
        with open(os.path.join(os.environ["CAPTURE_MARKS"], name), "w") as f:
            f.write(text)

    def marked(name):
        return os.path.exists(os.path.join(os.environ["CAPTURE_MARKS"], name))

    def init_device():
        pass

    def set_config():
        pass

    def get_pcd_file(path):
        me = os.environ["CAPTURE_AS"]
        mark(me + ".called")
        data = open(os.path.join(os.environ["CAPTURE_MARKS"], me + ".pcd"), "rb").read()
        with open(path, "wb") as f:
            if os.environ.get("CAPTURE_HOLD"):
                mark(me + ".opened", str(os.getpid()))
                while not marked(os.environ.get("CAPTURE_GO", "go")):
                    time.sleep(0.005)
            f.write(data)
        return path
""")
TWO_PROCESS_CAPTURE = textwrap.dedent("""
    import errno, json, os, sys, time
    import numpy as np
    import camera_api
    marks = os.environ["CAPTURE_MARKS"]
    if os.environ.get("CAPTURE_PAUSE_RELEASE"):
        # The interleaving under test: this process stops when it has removed
        # its lock file as it lets go, before it closes it, until told to go on.
        real_unlink = os.unlink

        def unlink(path, *args, **kwargs):
            real_unlink(path, *args, **kwargs)
            if os.path.basename(os.fsdecode(path)).startswith("camera_api-lock-"):
                open(os.path.join(marks, os.environ["CAPTURE_AS"] + ".unlinked"), "w").close()
                while not os.path.exists(os.path.join(marks, os.environ["CAPTURE_PAUSE_RELEASE"])):
                    time.sleep(0.005)
        os.unlink = unlink
    cam = camera_api.camera()
    open(os.path.join(os.environ["CAPTURE_MARKS"], os.environ["CAPTURE_AS"] + ".ready"), "w").close()
    try:
        cloud = cam.get_pcd_file(sys.argv[1], json.loads(sys.argv[2]), 0)
    except OSError as e:
        print(json.dumps({"error": type(e).__name__, "errno": errno.errorcode.get(e.errno, e.errno),
                          "filename": e.filename, "message": str(e)}))
    else:
        print(json.dumps({"points": np.asarray(cloud.points).tolist()}))
""")


def wait_for(path, processes):
    deadline = time.monotonic() + 120
    while not path.exists():
        assert not any(p.done() for p in processes), [p.result().stderr for p in processes if p.done()]
        assert time.monotonic() < deadline, "no %s" % path.name
        time.sleep(0.01)


@pytest.mark.parametrize("second", ["waits", "waits without limit", "gives up"])
def test_two_processes_capturing_to_one_name_run_one_after_the_other(tmp_path, second):
    # A's library has opened the capture and stops there; B then captures to
    # the same name. B's library must not run until A's capture is converted
    # and written back: else B's capture goes into the file A's library holds
    # open, or A reads B's converted cloud as its own capture and converts it
    # a second time. Waiting too long, B gives up before its library runs.
    from concurrent.futures import ThreadPoolExecutor
    library = tmp_path / "library" / "sources"
    library.mkdir(parents=True)
    (library / "__init__.py").write_text("")
    (library / "VarnoqShoot.py").write_text(TWO_PROCESS_LIBRARY)
    marks, temp = tmp_path / "marks", tmp_path / "system temp"
    marks.mkdir(), temp.mkdir()
    camera_frame = {me: write_cloud(marks / (me + ".pcd"), 40 + i, seed=i) for i, me in enumerate("AB")}
    capture = tmp_path / "capture.pcd"
    env = {"CAPTURE_MARKS": str(marks), "TMPDIR": str(temp)}
    run = [{"CAPTURE_AS": "A", "CAPTURE_HOLD": "1"}, {"CAPTURE_AS": "B"}]
    if second == "gives up":
        run[1]["CAMERA_API_CAPTURE_LOCK_TIMEOUT"] = "0.3"
    if second == "waits without limit":
        run[1]["CAMERA_API_CAPTURE_LOCK_TIMEOUT"] = "inf"
    with ThreadPoolExecutor(2) as pool:
        def start(extra):
            return pool.submit(run_python, ["-c", TWO_PROCESS_CAPTURE, str(capture), json.dumps(POSE)],
                               env={**env, **extra}, path=(library.parent,))
        a = start(run[0])
        try:
            wait_for(marks / "A.opened", [a])
            b = start(run[1])
            wait_for(marks / "B.ready", [a, b])
            # B is at its get_pcd_file: a moment for its library to run, if it may.
            time.sleep(1.0 if second == "gives up" else 0.5)
            assert not (marks / "B.called").exists()
        finally:
            (marks / "go").touch()
        results = {}
        for me, process in zip("AB", (a, b)):
            proc = process.result()
            assert proc.returncode == 0, proc.stderr
            results[me] = json.loads(proc.stdout.splitlines()[-1])
    np.testing.assert_allclose(results["A"]["points"], converted_points(camera_frame["A"]), rtol=1e-6)
    if second != "gives up":
        assert "points" in results["B"], results["B"]
        np.testing.assert_allclose(results["B"]["points"], converted_points(camera_frame["B"]), rtol=1e-6)
        assert_holds_converted(capture, camera_frame["B"])
    else:
        assert results["B"].get("error") == "TimeoutError", results["B"]
        # The number this Python gives the name (on Windows a socket error's).
        assert results["B"]["errno"] in ("ETIMEDOUT", "WSAETIMEDOUT"), results["B"]
        assert results["B"]["filename"] == str(capture)
        assert "no capture was made" in results["B"]["message"]
        assert not (marks / "B.called").exists()
        assert_holds_converted(capture, camera_frame["A"])
    assert os.listdir(temp) == [] and sorted(os.listdir(tmp_path)) == ["capture.pcd", "library", "marks",
                                                                       "system temp"]


class Captures:
    """Capturing processes on TWO_PROCESS_LIBRARY, each capturing its own
    cloud (marks/<name>.pcd) to the path it is given."""

    def __init__(self, tmp_path, pool, names="ABC"):
        self.pool = pool
        self.library = tmp_path / "library" / "sources"
        self.library.mkdir(parents=True)
        (self.library / "__init__.py").write_text("")
        (self.library / "VarnoqShoot.py").write_text(TWO_PROCESS_LIBRARY)
        self.marks, self.temp = tmp_path / "marks", tmp_path / "system temp"
        self.marks.mkdir(), self.temp.mkdir()
        self.camera_frame = {me: write_cloud(self.marks / (me + ".pcd"), 40 + i, seed=i)
                             for i, me in enumerate(names)}
        self.running = []

    def start(self, me, path, env=None, cwd=None, prefix=()):
        full_env = {"CAPTURE_MARKS": str(self.marks), "TMPDIR": str(self.temp), "CAPTURE_AS": me,
                    **(env or {})}
        future = self.pool.submit(run_python, ["-c", TWO_PROCESS_CAPTURE, str(path), json.dumps(POSE)],
                                  env=full_env, cwd=cwd, prefix=prefix, path=(self.library.parent,))
        self.running.append(future)
        return future

    def wait_for(self, mark):
        wait_for(self.marks / mark, self.running)

    def mark(self, name):
        (self.marks / name).touch()

    def called(self, me):
        return (self.marks / (me + ".called")).exists()

    @staticmethod
    def result(future):
        proc = future.result()
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])


def unshare_prefix(source, target):
    """A command prefix that runs its command in a mount namespace of its own
    where target is a bind mount of source; None where none can be made."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return None
    try:
        made = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        made = False
    if not made:
        return None
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
            str(source), str(target)]


def windows_short_name(path):
    import ctypes
    size = ctypes.windll.kernel32.GetShortPathNameW(str(path), None, 0)
    buffer = ctypes.create_unicode_buffer(size)
    ctypes.windll.kernel32.GetShortPathNameW(str(path), buffer, size)
    return buffer.value


def spelling(row, tmp_path, capture):
    """How the second process reaches `capture` in `row`: (path, env, cwd,
    prefix), or the reason it cannot here."""
    cell = capture.parent
    if row == "hard link":
        try:
            os.link(capture, cell / "other name.pcd")
        except OSError as e:
            return "no hard link here: %s" % e
        return cell / "other name.pcd", {}, None, ()
    if row == "symlinked folder":
        try:
            os.symlink(cell, tmp_path / "alias", target_is_directory=True)
        except OSError as e:
            return "no symbolic link here: %s" % e
        if not os.path.exists(tmp_path / "alias" / capture.name):
            return "a symbolic link to a folder is made here but not followed"
        return tmp_path / "alias" / capture.name, {}, None, ()
    if row == "bind mount":
        (tmp_path / "bound").mkdir()
        prefix = unshare_prefix(cell, tmp_path / "bound")
        if prefix is None:
            return "a bind mount needs Linux, root and unshare -m"
        return tmp_path / "bound" / capture.name, {}, None, prefix
    if row == "other TMPDIR":
        (tmp_path / "own temp").mkdir()
        return capture, {"TMPDIR": str(tmp_path / "own temp"), "TEMP": str(tmp_path / "own temp")}, None, ()
    if row == "relative path":
        return Path(os.path.relpath(capture, tmp_path)), {}, tmp_path, ()
    if row == "\\\\?\\ prefix":
        return "\\\\?\\" + str(capture), {}, None, ()
    if row == "case":
        return str(capture).upper(), {}, None, ()
    if row == "forward slashes":
        return str(capture).replace("\\", "/"), {}, None, ()
    if row == "8.3 name":
        short = windows_short_name(cell)
        if not short or short == str(cell):
            return "the volume keeps no short names"
        return Path(short) / capture.name, {}, None, ()
    raise AssertionError(row)


SPELLINGS = ["hard link", "symlinked folder", "bind mount", "other TMPDIR", "relative path"]
if sys.platform == "win32":
    SPELLINGS += ["\\\\?\\ prefix", "case", "forward slashes", "8.3 name"]


@pytest.mark.parametrize("row", SPELLINGS)
def test_two_spellings_of_one_file_share_one_lock(tmp_path, row):
    # A's library holds the capture open; B reaches the same file by another
    # name and must find the lock held: its library never runs, and it gives
    # up, naming its own path, the lock and the lock file's owner.
    from concurrent.futures import ThreadPoolExecutor
    cell = tmp_path / "a long folder name"
    cell.mkdir()
    capture = cell / "capture.pcd"
    capture.write_bytes(b"")
    how = spelling(row, tmp_path, capture)
    if isinstance(how, str):
        pytest.skip(how)
    b_path, b_env, b_cwd, prefix = how
    with ThreadPoolExecutor(2) as pool:
        run = Captures(tmp_path, pool, "AB")
        a = run.start("A", capture, env={"CAPTURE_HOLD": "1"})
        try:
            run.wait_for("A.opened")
            b = run.start("B", b_path, env={"CAMERA_API_CAPTURE_LOCK_TIMEOUT": "0.3", **b_env},
                          cwd=b_cwd, prefix=prefix)
            result = run.result(b)
        finally:
            run.mark("go")
        assert "points" in run.result(a)
    assert result.get("error") == "TimeoutError", result
    assert result["filename"] == str(b_path) and not run.called("B")
    owner = "a named mutex" if sys.platform == "win32" else r"owned by [^)]+"
    assert re.search(r"its lock \(.*camera_api-lock-[0-9a-f]{16}', %s\)" % owner, result["message"]), result
    assert_holds_converted(capture, run.camera_frame["A"])


@pytest.mark.skipif(sys.platform == "win32", reason="the lock there is a mutex: no file to remove")
def test_a_third_capture_as_the_first_lets_go_never_runs_beside_the_second(tmp_path):
    # A holds the lock; B waits on A's lock file. A removes its file as it
    # lets go and stops there (injected), still holding it; C comes now,
    # makes a new lock file and takes it, its library holding the capture.
    # When A closes its file, B gets a lock on the removed file: it must see
    # that and wait for C, not run beside it.
    from concurrent.futures import ThreadPoolExecutor
    capture = tmp_path / "capture.pcd"
    with ThreadPoolExecutor(3) as pool:
        run = Captures(tmp_path, pool)
        a = run.start("A", capture, env={"CAPTURE_HOLD": "1", "CAPTURE_PAUSE_RELEASE": "A.go on"})
        try:
            run.wait_for("A.opened")
            b = run.start("B", capture)
            run.wait_for("B.ready")
            time.sleep(0.5)  # B at its lock, waiting
            run.mark("go")
            run.wait_for("A.unlinked")
            c = run.start("C", capture, env={"CAPTURE_HOLD": "1", "CAPTURE_GO": "C.go"})
            run.wait_for("C.opened")
            run.mark("A.go on")
            assert "points" in run.result(a)
            time.sleep(0.5)  # a moment for B's library to run, if it may
            assert not run.called("B"), "B ran beside C"
        finally:
            run.mark("A.go on"), run.mark("C.go")
        results = {me: run.result(f) for me, f in zip("ABC", (a, b, c))}
    for me in "ABC":
        np.testing.assert_allclose(results[me]["points"], converted_points(run.camera_frame[me]), rtol=1e-6)
    assert_holds_converted(capture, run.camera_frame["B"])


@pytest.mark.skipif(sys.platform == "win32", reason="the lock there is a mutex: no file to leave")
@pytest.mark.parametrize("left", ["another user's killed process's lock file", "a link in its place",
                                  "links in all its places"])
def test_what_is_left_where_the_lock_file_goes_blocks_no_capture(tmp_path, cam, library, left):
    # A process of another user's was killed holding the lock: its lock file
    # stays, theirs, readable by all. Or someone put a link where the lock
    # file goes. A capture takes the lock all the same (the link not
    # followed, its name passed over), and leaves what it found as it was:
    # not removed, emptied or changed. Where every name it may take is taken
    # so, the capture is refused (OSError naming the capture and the lock)
    # before its library runs: never run without the lock.
    if left.startswith("another user's") and os.geteuid() != 0:
        pytest.skip("needs root to leave a lock file of another user's")
    from concurrent.futures import ThreadPoolExecutor
    capture = tmp_path / "capture.pcd"
    with ThreadPoolExecutor(2) as pool:
        run = Captures(tmp_path, pool, "AB")
        a = run.start("A", capture, env={"CAPTURE_HOLD": "1"})
        try:
            run.wait_for("A.opened")
            # Timeout 0 tries once: the lock's name, and who owns its file.
            told = run.result(run.start("B", capture, env={"CAMERA_API_CAPTURE_LOCK_TIMEOUT": "0"}))
            assert told["error"] == "TimeoutError", told
            user = __import__("pwd").getpwuid(os.geteuid()).pw_name
            assert "owned by %s)" % user in told["message"], told
            lock = Path(re.search(r"'([^']*camera_api-lock-[0-9a-f]{16})'", told["message"]).group(1))
            if left.startswith("another user's"):
                os.kill(int((run.marks / "A.opened").read_text()), signal.SIGKILL)
                assert a.result().returncode == -signal.SIGKILL
        finally:
            run.mark("go")
    target = tmp_path / "not a lock file"
    target.write_bytes(b"theirs")
    if left.startswith("another user's"):
        assert lock.exists()
        lock.write_bytes(target.read_bytes())
        os.chown(lock, 65534, 65534)
        os.chmod(lock, 0o644)
    else:
        assert run.result(a)["points"] and not lock.exists()
        os.symlink(target, lock)
    places = [lock] + [Path("%s-%d" % (lock, k)) for k in (1, 2, 3)] if left.startswith("links in all") else []
    for place in places[1:]:
        os.symlink(target, place)
    if places:
        try:
            write_cloud(capture, 30, seed=3)
            before = capture.read_bytes()
            with pytest.raises(OSError) as info:
                cam.get_pcd_file(str(capture), POSE)
            assert info.value.filename == str(capture) and repr(str(places[-1])) in str(info.value)
            assert "could not be opened; no capture was made" in str(info.value)
            assert library.calls == [] and capture.read_bytes() == before
            assert target.read_bytes() == b"theirs" and all(p.is_symlink() for p in places)
        finally:
            for place in places:
                os.unlink(place)
        return
    try:
        before = os.lstat(lock)
        write_cloud(capture, 30, seed=3)
        library.next_file = str(capture)
        start = time.monotonic()
        cam.get_pcd_file(str(capture), POSE)
        assert time.monotonic() - start < 10
        after = os.lstat(lock)
        assert (after.st_ino, after.st_uid, after.st_mode, after.st_mtime_ns) == \
            (before.st_ino, before.st_uid, before.st_mode, before.st_mtime_ns)
        assert (lock.read_bytes() if lock.is_file() else target.read_bytes()) == b"theirs"
    finally:
        os.unlink(lock)


@pytest.mark.parametrize("value, waits", [
    ("nan", None), ("-1", None), ("-inf", None), ("-0.001", None), ("soon", None),
    ("0", "once"), ("inf", "without limit"),
])
def test_the_lock_timeout_variable(cam, capture, monkeypatch, value, waits):
    # What makes no sense as seconds to wait fails at once, naming the
    # variable and its value, before the capture library runs; 0 tries once
    # and inf waits without limit, and a free lock is taken either way.
    written = capture()
    before = written.read_bytes()
    monkeypatch.setenv("CAMERA_API_CAPTURE_LOCK_TIMEOUT", value)
    if waits is None:
        with pytest.raises(ValueError) as info:
            cam.get_pcd_file(str(written), POSE)
        assert "CAMERA_API_CAPTURE_LOCK_TIMEOUT" in str(info.value) and repr(value) in str(info.value)
        assert written.read_bytes() == before and camera_api.ry.calls == []
    else:
        cam.get_pcd_file(str(written), POSE)
        assert written.read_bytes() != before


def test_kept_bytes_are_warned_of_only_once_their_copier_is_gone(tmp_path):
    # The record of kept bytes names the lock its copier holds (here A's,
    # while A captures; the kept bytes are of another capture, whose copy
    # under that lock is taken to be running). While a live process holds
    # that lock, its copy may still be running, however long
    # it takes: the import neither warns of it nor sweeps a record of it,
    # however old. Once the process is gone the import warns, at the user's
    # import line, and removes the record left without its backup.
    from concurrent.futures import ThreadPoolExecutor
    capture, kept_capture = tmp_path / "capture.pcd", tmp_path / "kept.pcd"
    user = tmp_path / "cell.py"
    user.write_text("import warnings\nwarnings.simplefilter('always')\nimport camera_api\n")
    with ThreadPoolExecutor(2) as pool:
        run = Captures(tmp_path, pool, "AB")
        a = run.start("A", capture, env={"CAPTURE_HOLD": "1"})
        try:
            run.wait_for("A.opened")
            told = run.result(run.start("B", capture, env={"CAMERA_API_CAPTURE_LOCK_TIMEOUT": "0"}))
            key = re.search(r"camera_api-lock-([0-9a-f]{16})", told["message"]).group(1)
            backup = run.temp / "camera_api-backup-0123456789abcdef.pcd"
            backup.write_bytes(b"the capture as captured")
            record = run.temp / (backup.name + ".capture")
            orphan = run.temp / "camera_api-backup-0123456789abcdef-1.pcd.capture"  # its backup not made yet
            for name in (record, orphan):
                name.write_bytes(os.fsencode(str(kept_capture)) + b"\0" + key.encode())
                os.utime(name, (time.time() - 3600,) * 2)
            while_held = run_python([str(user)], env={"TMPDIR": str(run.temp)})
        finally:
            run.mark("go")
        assert "points" in run.result(a)
    assert while_held.returncode == 0 and "camera_api:" not in while_held.stderr, while_held.stderr
    assert sorted(os.listdir(run.temp)) == sorted([backup.name, record.name, orphan.name])
    gone = run_python([str(user)], env={"TMPDIR": str(run.temp)})
    assert gone.returncode == 0, gone.stderr
    assert "%s:3: RuntimeWarning: camera_api: a process was stopped" % user in gone.stderr, gone.stderr
    assert repr(str(kept_capture)) in gone.stderr and repr(str(backup)) in gone.stderr
    assert "shutil.copyfile(kept, capture)" in gone.stderr
    assert sorted(os.listdir(run.temp)) == sorted([backup.name, record.name])
