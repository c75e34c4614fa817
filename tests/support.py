"""Helpers that several test files share: poses whose transforms are known
exactly, and what a capture file holds after a call."""
import numpy as np
import pytest


def exact_poses(cos_90):
    """Poses (x, y, z in mm, A, B, C in degrees) with the rotation and the
    translation of their transform known exactly: [(pose, R, t)], with cos_90
    for cos(90 degrees), which is not exactly 0 in floating point."""
    eps = cos_90
    return [
        pytest.param((0, 0, 0, 0, 0, 0), np.eye(3), (0, 0, 0), id="zero"),
        pytest.param((1, 2, 3, 0, 0, 0), np.eye(3), (1, 2, 3), id="translation"),
        pytest.param((10, 20, 30, 90, 0, 0), [[1, 0, 0], [0, eps, -1], [0, 1, eps]], (10, 20, 30),
                     id="A=90"),
        pytest.param((0, 0, 0, 0, 0, 90), [[eps, -1, 0], [1, eps, 0], [0, 0, 1]], (0, 0, 0),
                     id="C=90"),
    ]


def file_state(path, original, holds_converted, succeeded=None):
    """"captured" (the file holds the bytes as captured) or "converted"
    (holds_converted(path), which asserts, accepts what it holds); fails for
    anything else.

    succeeded: whether the call returned. True: the file must hold the
    converted cloud (a conversion may give the bytes as captured); False:
    the call failed, and the file must be as captured; None (not known: the
    call was interrupted or its process killed): either."""
    data = path.read_bytes()
    if succeeded is False:
        assert data == original, "the capture changed though the call failed"
        return "captured"
    if succeeded or data != original:
        holds_converted(path)
    return "captured" if data == original else "converted"
