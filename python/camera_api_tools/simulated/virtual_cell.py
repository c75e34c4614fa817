"""A virtual robot cell for the simulated device: a camera on an arm.

The scene stands still in the robot-base frame (mm): a table whose top is the
plane Z = 0, a box and a calibration sphere of known radius resting on it. The
camera is fixed to the arm's tool by a true hand-eye matrix of the cell's own
(camera to tool), so a capture taken at the arm pose P sees the scene from the
camera pose T(P) · H_true, as a camera on a real arm would. The device's
renderer, noise, dropouts and projector shadow are the fixed scene's.
"""
from __future__ import annotations

import csv
import os
from types import TracebackType
from typing import Any, List, Optional, Sequence, Tuple, Type, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from camera_api_tools.handeye import pose_matrix

#: The cell's own hand-eye matrix unless one is given: the camera 124 mm out
#: along the tool's axis and off to one side, turned a quarter about it.
DEFAULT_HAND_EYE = pose_matrix([38.0, -62.0, 124.0, 2.0, -1.5, 90.0])
#: The file of poses that :meth:`Cell.capture_sphere` writes beside its
#: captures, as ``camera-api hand-eye calibrate`` reads it.
POSES_FILE = "POSES.csv"
#: Where the table's centre is in the robot-base frame (its top is Z = 0).
TABLE_CENTRE = np.array([700.0, 0.0, 0.0])
# Scene in the table's frame (axes parallel to the base's, origin at the
# table's centre), mm.
_TABLE_HALF = (500.0, 400.0)
_BOX = (np.array([-380.0, 150.0, 0.0]), np.array([-240.0, 300.0, 140.0]))
_SPHERE_AT = np.array([80.0, -60.0])
# An arm pose with the tool's Z axis pointing straight down.
_LOOKING_DOWN = np.array([180.0, 0.0, 0.0])


class Cell:
    """The virtual cell made by :func:`camera_api_tools.simulated.cell`.

    ``move_to(pose)`` sets the arm's pose [x, y, z, A, B, C] (mm, degrees);
    the device's next capture sees the cell from there. Pass the same pose to
    ``get_pcd_file``, as a script on a real arm passes the arm's pose.
    ``close()`` (or leaving a ``with`` block) puts the device back to its
    fixed scene.
    """

    def __init__(self, device: Any, hand_eye: ArrayLike, sphere_radius: float) -> None:
        self.hand_eye: NDArray[np.float64] = np.array(hand_eye, dtype=float)
        if self.hand_eye.shape != (4, 4):
            raise ValueError("the cell's hand-eye matrix must be 4x4, got shape %s"
                             % (self.hand_eye.shape,))
        if not sphere_radius > 0:
            raise ValueError("the sphere's radius must be > 0 mm, got %r" % (sphere_radius,))
        self.sphere_radius = float(sphere_radius)
        #: The sphere's centre in the robot-base frame, mm.
        self.sphere_centre: NDArray[np.float64] = TABLE_CENTRE + np.append(_SPHERE_AT,
                                                                           sphere_radius)
        self.pose: Optional[List[float]] = None
        self._device = device
        self._scene = device.Scene(_TABLE_HALF, _BOX, self.sphere_centre - TABLE_CENTRE,
                                   self.sphere_radius)
        self._shots = 0

    def move_to(self, pose: Sequence[float]) -> None:
        """Moves the arm to `pose` [x, y, z, A, B, C] (mm, degrees)."""
        values = [float(v) for v in pose]
        if len(values) != 6:
            raise ValueError("a pose has six values x, y, z, A, B, C; got %d" % len(values))
        self.pose = values

    def camera_pose(self) -> NDArray[np.float64]:
        """The camera-to-base transform at the current pose: T(pose) · H_true."""
        if self.pose is None:
            raise RuntimeError("the virtual cell's arm has not moved yet: call move_to(pose)")
        return pose_matrix(self.pose) @ self.hand_eye

    def view(self, seed: int) -> Tuple[Tuple[int, int], Any, NDArray[np.float64],
                                       NDArray[np.float64]]:
        """For the device: the noise seed of the next capture, the scene and
        its axes and origin (camera-frame point = origin + axes @ scene
        point). Each capture draws its own noise, repeatable from the
        device's seed."""
        camera = self.camera_pose()
        axes = camera[:3, :3].T
        origin = axes @ (TABLE_CENTRE - camera[:3, 3])
        self._shots += 1
        return (seed, self._shots), self._scene, axes, origin

    def poses_viewing_sphere(self, count: int, *, spread: float = 30.0,
                             about: Optional[str] = None, seed: int = 0) -> List[List[float]]:
        """`count` arm poses from which the camera sees the sphere, as an
        operator would jog the arm: the tool looking down, turned by up to
        `spread` degrees about X, Y and Z (only about one of "x", "y", "z"
        when `about` says so), the sphere 500-700 mm away and off the image's
        centre by up to 60 mm."""
        if about not in (None, "x", "y", "z"):
            raise ValueError('about is None, "x", "y" or "z"; got %r' % (about,))
        rng = np.random.default_rng(seed)
        angles = rng.uniform(-spread, spread, size=(count, 3))
        if about is not None:
            keep = "xyz".index(about)
            angles[:, [i for i in range(3) if i != keep]] = 0.0
        poses = []
        for turn in angles:
            abc = _LOOKING_DOWN + turn
            tool = pose_matrix([0.0, 0.0, 0.0, *abc])
            camera_rotation = tool[:3, :3] @ self.hand_eye[:3, :3]
            seen_at = np.array([rng.uniform(-60.0, 60.0), rng.uniform(-60.0, 60.0),
                                rng.uniform(500.0, 700.0)])
            camera_origin = self.sphere_centre - camera_rotation @ seen_at
            position = camera_origin - tool[:3, :3] @ self.hand_eye[:3, 3]
            poses.append([float(v) for v in (*position, *abc)])
        return poses

    def capture_sphere(self, folder: Union[str, "os.PathLike[str]"],
                       poses: Optional[Sequence[Sequence[float]]] = None, *, count: int = 10,
                       camera: Any = None, seed: int = 0) -> Tuple[List[str], List[List[float]]]:
        """Captures the sphere from each pose into `folder` (made if missing)
        and writes the poses beside the captures, in the file
        :data:`POSES_FILE` that ``camera-api hand-eye calibrate`` reads: a
        header, then one row a capture, ``name, x, y, z, A, B, C``.

        `poses` defaults to ``poses_viewing_sphere(count, seed=seed)``. Without
        `camera` the captures are the capture library's own, in the camera
        frame (what ``calibrate`` takes); with a ``camera_api.camera`` they
        are its ``get_pcd_file`` captures, converted into the robot-base
        frame with its hand-eye matrix (what ``verify`` takes). Returns the
        captures' file names and the poses."""
        chosen = (self.poses_viewing_sphere(count, seed=seed) if poses is None
                  else [[float(v) for v in pose] for pose in poses])
        where = os.fspath(folder)
        os.makedirs(where, exist_ok=True)
        names = []
        for number, pose in enumerate(chosen, 1):
            self.move_to(pose)
            name = os.path.join(where, "pose_%02d.pcd" % number)
            if camera is None:
                self._device.get_pcd_file(name)
            else:
                camera.get_pcd_file(name, pose)
            names.append(name)
        with open(os.path.join(where, POSES_FILE), "w", newline="", encoding="utf-8") as f:
            rows = csv.writer(f)
            rows.writerow(["name", "x", "y", "z", "A", "B", "C"])
            for name, pose in zip(names, chosen):
                rows.writerow([os.path.basename(name)] + ["%.17g" % v for v in pose])
        return names, chosen

    def close(self) -> None:
        """Puts the device back to its fixed scene (when this cell is in use)."""
        if self._device.cell is self:
            self._device.cell = None

    def __enter__(self) -> "Cell":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()
