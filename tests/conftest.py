import gc
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
STAND_IN = TESTS / "stand_in"
# Real PCD files written by other tools; tests that need them skip without.
PCD_DATA = TESTS.parent.parent / "shared" / "data" / "pcd"

# The module binds the capture library at import: the recording stand-in must
# be importable first.
sys.path.insert(0, str(STAND_IN))

import camera_api  # noqa: E402
from sources import VarnoqShoot as library_module  # noqa: E402


@pytest.fixture
def library():
    """The recording capture library, emptied, bound as the module's `ry`."""
    library_module.reset()
    saved = camera_api.ry
    camera_api.ry = library_module
    yield library_module
    camera_api.ry = saved
    library_module.reset()


@pytest.fixture
def cam(library):
    """A camera on the recording library, with the construction's call forgotten."""
    c = camera_api.camera()
    library.reset()
    return c


@pytest.fixture
def pcd_data():
    if not PCD_DATA.is_dir():
        pytest.skip("sample PCD files not present")
    return PCD_DATA


def run_python(code, *, env=None, cwd=None, path=(STAND_IN,)):
    """Runs code in a fresh interpreter with `path` first on sys.path; returns
    the completed process (stdout, stderr as text)."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONPATH", None)
    full_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code],
        env=full_env,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def assert_no_leaks(round_, watched, *, warmup, rounds):
    """Runs round_() `rounds` times after `warmup` times and asserts that the
    reference counts of the watched objects did not change and that traced
    memory grew by less than one small object (16 bytes) per round."""
    for _ in range(warmup):
        round_()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            round_()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert grown < 16 * rounds
