"""Ctrl-C during a capture: a real SIGINT sent to a capturing process (POSIX),
or _thread.interrupt_main() from a thread (everywhere; under Wine the only
way), at a random moment of many captures, on both routes, with and without
colours. Each capture must end in KeyboardInterrupt, never in a return or in
another error, with the file whole: byte for byte as captured, or as the same
capture uninterrupted converts it; and nothing of the module's left. And an
interrupt already pending as a call starts (the deterministic case: what a
step does with an error a callee raised) comes out of it."""
import _thread
import functools
import gc
import json
import operator
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from conftest import POSE, STAND_IN, TESTS, TOOLS_PARENT, Forward, write_cloud
from test_pcd import assert_holds_converted

EXTRA = 42.0
POINTS = 300_000
# Interrupted captures of one kind: at most MOST, started within SECONDS of
# the first, and never fewer than LEAST.
MOST, SECONDS, LEAST = 40, 4.0, 12
ROUTES = ["native", "open3d"]
# (route, colours, how Open3D writes the capture): both routes with and
# without colours; the native reader's one-piece decode of a compressed
# capture; the in-place copy over a capture with a second link.
KINDS = [pytest.param((route, colours, {}), id="%s-%s" % (route, "colours" if colours else "plain"))
         for route in ROUTES for colours in (False, True)] + [
    pytest.param(("native", True, {"compressed": True}), id="native-colours-compressed"),
    pytest.param(("in place", True, {}), id="in-place-colours"),
]


def module_o3d(route):
    """The module's `o3d` for a route: a thin forwarding object sends every
    capture down the procedure's route, through Open3D's reader and writer."""
    return Forward(o3d) if route == "open3d" else o3d


def link_capture(capture, route):
    """On the in-place route, a second link to the capture, outside its
    folder: a replace would split the two, so the converted cloud is copied
    over the capture in place, its bytes kept aside meanwhile."""
    if route == "in place":
        link = Path(capture).parent.parent / "link"
        if link.exists():
            link.unlink()
        os.link(capture, link)


def trial(cam, library, capture, original, route, interrupt, settle):
    """One capture of `original` at `capture` on `route`, with `interrupt()`
    called once the file is in place and `settle()` after the capture, to
    wait until the interrupt has surely been delivered. Gives where the
    KeyboardInterrupt came out; "never" when none did, with the error raised
    instead if one was."""
    fresh = Path(str(capture) + ".fresh")
    fresh.write_bytes(original)
    os.replace(fresh, capture)
    link_capture(capture, route)
    library.next_file = str(capture)
    where = "before the capture"
    try:
        try:
            camera_api.o3d = module_o3d(route)
            interrupt()
            where = "in the capture"
            cam.get_pcd_file("c:\\aaa.pcd", POSE, EXTRA)
            where = "after the capture"
        except Exception as e:  # the interrupt turned into another error
            where = "never, %s: %s: %s" % (where, type(e).__name__, str(e).splitlines()[0])
        finally:
            camera_api.o3d = o3d
        settle()
        for _ in range(10000):  # an interrupt still pending comes out here
            pass
        if where == "after the capture":
            where = "never"
    except KeyboardInterrupt:
        pass
    finally:
        camera_api.o3d = o3d
    return where


def uninterrupted(cam, library, capture, original, route, camera_frame):
    """The bytes of the capture as an uninterrupted capture converts them
    (checked against the conversion, and the same each time), and the
    seconds it takes (the quicker of two)."""
    made, took = [], []
    for _ in range(2):
        capture.write_bytes(original)
        link_capture(capture, route)
        library.next_file = str(capture)
        camera_api.o3d = module_o3d(route)
        try:
            start = time.perf_counter()
            cam.get_pcd_file("c:\\aaa.pcd", POSE, EXTRA)
            took.append(time.perf_counter() - start)
        finally:
            camera_api.o3d = o3d
        made.append(capture.read_bytes())
        if route == "in place":  # copied over in place: still one file with its link
            assert os.path.samefile(capture, capture.parent.parent / "link")
    assert made[0] == made[1]
    assert_holds_converted(capture, camera_frame, extra=EXTRA)
    return made[0], min(took)


@pytest.fixture
def kind(request, tmp_path, system_temp, cam, library):
    """A capture of POINTS points (some NaN) alone in its folder, with what
    an uninterrupted capture of it on the test's route makes of it."""
    class Kind:
        pass
    k = Kind()
    k.route, colours, options = request.param
    k.label = "%s route, %s%s" % (k.route, "colours" if colours else "no colours",
                                  ", compressed" if options else "")
    k.original_file = tmp_path / "original.pcd"
    camera_frame = write_cloud(k.original_file, POINTS, colours=colours, nan_rows=range(0, POINTS, 97),
                               **options)
    k.original = k.original_file.read_bytes()
    (tmp_path / "capture").mkdir()
    k.capture = tmp_path / "capture" / "capture.pcd"
    k.converted, k.took = uninterrupted(cam, library, k.capture, k.original, k.route, camera_frame)
    k.system_temp = system_temp
    k.outcomes = []
    yield k
    print("\n%s: %d captures interrupted (one takes %.0f ms)" % (k.label, len(k.outcomes), 1000 * k.took))
    for outcome in sorted(set(k.outcomes)):
        print("  %2d x %s" % (k.outcomes.count(outcome), outcome))


class InterruptLost(AssertionError):
    """A capture returned, or raised another error, and no KeyboardInterrupt
    ever came."""


def lost_when_pending(call, raised=KeyboardInterrupt):
    """Whether an interrupt already pending as call() starts is lost: tripped
    by _thread.interrupt_main() just before, with no Python code between to
    take it first (map and methodcaller are C). The SIGINT handler raises
    `raised`."""
    try:
        list(map(operator.methodcaller("__call__"), [_thread.interrupt_main, call]))
        for _ in range(10000):  # an interrupt still pending comes out here
            pass
    except raised:
        return False
    return True


def check(k, where):
    """The interrupt came out and the file is whole, with nothing of the
    module's left beside it or in the system's temporary folder."""
    if where.startswith("never"):
        raise InterruptLost("the interrupt was lost (%s): no KeyboardInterrupt came" % where)
    data = k.capture.read_bytes()
    assert data in (k.original, k.converted), (
        "interrupted %s: the capture is neither as captured nor converted (%d bytes; %d as captured, "
        "%d converted)" % (where, len(data), len(k.original), len(k.converted)))
    assert os.listdir(k.capture.parent) == [k.capture.name], "left beside the capture"
    assert os.listdir(k.system_temp) == [], "left in the system's temporary folder"
    k.outcomes.append("%s, the file %s" % (where, "as captured" if data == k.original else "converted"))


def more(k, start):
    n = len(k.outcomes)
    return n < MOST and (n < LEAST or time.monotonic() - start < SECONDS)


# The child: for each "next", a capture that says "go" once its file is in
# place and, to settle, waits for the file `sent` (made once SIGINT has been
# sent) and a second more; then where the interrupt came out. Any other error ends it with a
# traceback.
CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import json, os, signal, time
import camera_api
from sources import VarnoqShoot
import test_sigint

# Started from a shell's background job, the child would ignore SIGINT.
signal.signal(signal.SIGINT, signal.default_int_handler)
capture, original_file, route, sent = sys.argv[2:6]
original = open(original_file, "rb").read()
cam = camera_api.camera()

def tell(text):
    sys.stdout.write(text + "\\n")
    sys.stdout.flush()

def settle():
    while not os.path.exists(sent):
        time.sleep(0.001)
    # Sent: a thread of the child takes it within moments, but on a busy
    # machine maybe not at once. An interrupt cuts this wait short.
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        time.sleep(0.001)

while sys.stdin.readline() == "next\\n":
    tell(json.dumps(test_sigint.trial(cam, VarnoqShoot, capture, original, route,
                                      lambda: tell("go"), settle)))
"""


@pytest.mark.skipif(sys.platform == "win32", reason="Wine cannot deliver a console Ctrl-C: see the next test")
@pytest.mark.parametrize("kind", KINDS, indirect=True)
def test_a_sigint_at_any_moment_of_a_capture_raises_keyboard_interrupt_and_the_file_stays_whole(kind):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and not k.startswith("CAMERA_API_SIM_")}
    env["PYTHONPATH"] = os.pathsep.join([str(STAND_IN), str(TOOLS_PARENT)])
    env["TMPDIR"] = str(kind.system_temp)
    sent = kind.original_file.with_name("sent")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(TESTS), str(kind.capture),
                              str(kind.original_file), kind.route, str(sent)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)

    def said():
        line = child.stdout.readline()
        if not line:
            pytest.fail("the child stopped:\n" + child.communicate(timeout=60)[1])
        return line

    def say(text):
        child.stdin.write(text + "\n")
        child.stdin.flush()

    rng = random.Random(21)
    try:
        start = time.monotonic()
        while more(kind, start):
            if sent.exists():
                sent.unlink()
            say("next")
            assert said() == "go\n"
            time.sleep(rng.uniform(0, 1.2 * kind.took))
            child.send_signal(signal.SIGINT)
            sent.touch()
            check(kind, json.loads(said()))
        say("stop")
        assert child.wait(timeout=60) == 0, child.communicate(timeout=60)[1]
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate(timeout=60)


@pytest.fixture
def python_handles_sigint():
    """Python's own SIGINT handler, which _thread.interrupt_main() runs (a
    process started in the background of a shell ignores SIGINT)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    # A garbage collection that runs a callback written in Python (hypothesis
    # installs one once its tests have run) may take the interrupt inside
    # it, where CPython reports it as unraisable and drops it: none of the
    # module's doing, and no callback of a cell script's. None run here.
    callbacks = gc.callbacks[:]
    gc.callbacks.clear()
    try:
        yield
    finally:
        gc.callbacks[:] = callbacks
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("kind", KINDS, indirect=True)
def test_interrupt_main_at_any_moment_of_a_capture_raises_keyboard_interrupt_and_the_file_stays_whole(
        kind, cam, library, python_handles_sigint):
    rng = random.Random(21)
    sender = []

    def interrupt():
        delay = rng.uniform(0, 1.2 * kind.took)
        sender.append(threading.Thread(target=lambda: (time.sleep(delay), _thread.interrupt_main())))
        sender[-1].start()

    start = time.monotonic()
    while more(kind, start):
        check(kind, trial(cam, library, kind.capture, kind.original, kind.route, interrupt,
                          lambda: sender[-1].join()))
        sender[-1].join()


def cvt_points(cam, library, capture):
    return functools.partial(cam.cvt_points, POSE, np.random.default_rng(3).uniform(-500, 500, (1000, 3)),
                             EXTRA)


def get_pcd_file(cam, library, capture):
    library.next_file = str(capture)
    return functools.partial(cam.get_pcd_file, "c:\\aaa.pcd", POSE, EXTRA)


@pytest.mark.parametrize("make, np_path, route", [
    pytest.param(cvt_points, "native", "native", id="cvt_points"),
    pytest.param(cvt_points, "reference", "native", id="cvt_points on the reference path"),
    pytest.param(lambda *_: functools.partial(camera_api.get_R_T, *POSE), "native", "native", id="get_R_T"),
    pytest.param(lambda *_: functools.partial(camera_api.get_RGB, np.arange(1000, dtype=np.uint32)),
                 "native", "native", id="get_RGB"),
    pytest.param(lambda *_: camera_api.camera, "native", "native", id="camera()"),
    pytest.param(get_pcd_file, "native", "native", id="get_pcd_file"),
    pytest.param(get_pcd_file, "native", "open3d", id="get_pcd_file on the procedure's route"),
])
@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_pending_as_a_call_starts_comes_out_and_nothing_is_converted(
        cam, library, tmp_path, system_temp, python_handles_sigint, monkeypatch, make, np_path, route,
        raised):
    """A SIGINT handler of the user's that raises SystemExit (a cell's clean
    stop) is as sure to come out as Python's own KeyboardInterrupt."""
    capture = tmp_path / "capture.pcd"
    write_cloud(capture, 1000, colours=True)
    original = capture.read_bytes()
    if np_path == "reference":
        monkeypatch.setattr(camera_api, "np", Forward(np))
    monkeypatch.setattr(camera_api, "o3d", module_o3d(route))
    if raised is SystemExit:
        signal.signal(signal.SIGINT, lambda *_: sys.exit("stopped"))
    if lost_when_pending(make(cam, library, capture), raised):
        raise InterruptLost("a %s pending as the call started was lost" % raised.__name__)
    assert capture.read_bytes() == original
    assert os.listdir(tmp_path) == ["capture.pcd"] and os.listdir(system_temp) == []
