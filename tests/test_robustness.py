"""Captures that are stopped on the way, and what they leave on the disk:
the capture file must be whole (as captured, or holding the converted
points), and the temporary files left none, or (after a kill) only the
module's own, which the next capture there removes."""
import os
import tempfile
import time

import numpy as np
import open3d as o3d
import pytest

from conftest import write_cloud
from test_pcd import POSE, converted

EXTRA = 42.0


@pytest.fixture
def system_temp(tmp_path, monkeypatch):
    """A system temporary folder of the test's own."""
    folder = tmp_path / "system temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def state_of(path, original, camera_frame):
    """"captured" (the bytes as captured) or "converted" (a file Open3D
    reads back to the converted points); fails for anything else."""
    if path.read_bytes() == original:
        return "captured"
    back = np.asarray(o3d.io.read_point_cloud(str(path)).points)
    assert back.shape == camera_frame.shape, "the capture is neither as captured nor converted"
    nan = np.isnan(camera_frame).any(axis=1)
    assert np.array_equal(np.isnan(back).any(axis=1), nan)
    np.testing.assert_allclose(back[~nan], converted(camera_frame, extra=EXTRA)[~nan], rtol=2e-7, atol=1e-3)
    return "converted"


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
        return state_of(self.path, self.original, self.camera_frame)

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
# What a kill leaves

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
