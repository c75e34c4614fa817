# Types of the camera_api extension module, for type checkers and editors.
# Installed as the stub package camera_api-stubs, which type checkers and
# editors look for in site-packages (mypy reads no .pyi that lies beside a
# single-module distribution).
#
# Lengths are in one unit throughout (the simulated device and the built-in
# hand-eye matrix use millimetres); angles are in degrees.
import os
from typing import Any, Protocol, Sequence, SupportsFloat, Tuple, Union, overload, type_check_only

import numpy as _numpy
import open3d as _open3d
from numpy.typing import ArrayLike, NDArray

# The packages the module works through, as it binds them at load.
np = _numpy
o3d = _open3d

# A pose [x, y, z, A, B, C]: indices 0 to 5 are read, more entries are ignored.
_Pose = Union[Sequence[SupportsFloat], NDArray[Any]]
_Path = Union[str, "os.PathLike[str]"]
# A 4x4 matrix: an array, or rows of numbers (or of arrays). Not ArrayLike,
# which takes a str too.
_Matrix = Union[NDArray[Any], Sequence[Sequence[SupportsFloat]], Sequence[NDArray[Any]]]

@type_check_only
class _CaptureLibrary(Protocol):
    """What the module calls on its capture library (`from sources import
    VarnoqShoot`): a module, or any object with these three operations."""

    def init_device(self) -> object: ...
    def set_config(self) -> object: ...
    def get_pcd_file(self, path: Any, /) -> str:
        """Captures into `path` and returns the name of the PCD file written."""

ry: _CaptureLibrary

_Real = SupportsFloat
_Channel = _numpy.integer[Any]

def get_R_T(x: _Real, y: _Real, z: _Real, A: _Real, B: _Real, C: _Real) -> NDArray[_numpy.float64]:
    """The 4x4 float64 homogeneous transform of a pose: R = Rz(C) Ry(B) Rx(A), in degrees."""

@overload
def get_RGB(integer: Union[int, _numpy.integer[Any]]) -> Tuple[_Channel, _Channel, _Channel, _Channel]:
    """(r, g, b, a) of a colour packed as 0xAARRGGBB, as numpy integers."""

@overload
def get_RGB(integer: ArrayLike) -> Tuple[Any, Any, Any, Any]:
    """(r, g, b, a) of colours packed as 0xAARRGGBB: arrays of the input's shape."""

class camera:
    api: _CaptureLibrary
    # The built-in default is a 4x4 float64 array; set_eye_hand_matrix stores
    # whatever it is given.
    eye_hand_matrix: Any

    def __init__(self) -> None:
        """A camera on the capture library; initialises the device (init_device)."""

    def init_device(self) -> None:
        """Initialises the device through the capture library."""

    def set_config(self) -> None:
        """Applies the device configuration; needed before the first capture."""

    def set_eye_hand_matrix(self, matrix: _Matrix) -> None:
        """Sets the 4x4 hand-eye matrix (camera to tool), stored as given."""

    def cvt_points(
        self, robot_point: _Pose, point_cloud: NDArray[Any], extra_axis: _Real = 0
    ) -> NDArray[_numpy.float64]:
        """Camera-frame points (N, 3) to robot-base-frame points: a new (N, 3) float64 array."""

    def get_pcd_file(
        self, path: _Path, robot_point: _Pose, extra_position: _Real = 0
    ) -> _open3d.geometry.PointCloud:
        """Captures, converts the file's points into the robot-base frame, writes
        them back over the file and returns the cloud."""
