"""Home of the simulated capture device.

From a script, one call before the first ``import camera_api``::

    from camera_api_tools import simulated
    simulated.activate()      # `from sources import VarnoqShoot` now finds the simulator
    import camera_api

``cell(...)`` turns the device into a camera on a virtual robot arm (see
:mod:`camera_api_tools.simulated.virtual_cell`).

This folder (not the package) is what ``activate()`` and
``camera-api run --simulated`` put first on ``sys.path``, so that
``from sources import VarnoqShoot`` finds ``sources/VarnoqShoot.py`` here. The
simulated ``sources`` package is never installed at the top level, so it can
never stand in for a real capture library by accident.
"""
import importlib
import os
import sys
from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

    from camera_api_tools.simulated.virtual_cell import Cell

#: The folder to put on ``sys.path`` to make the simulated ``sources`` importable.
PATH = os.path.dirname(os.path.abspath(__file__))


def activate() -> None:
    """Put the simulated capture library in front of ``import camera_api``.

    Puts :data:`PATH` first on ``sys.path``, so that the package ``sources``
    that ``camera_api`` imports its capture library from is the simulated one.
    Calling it again is harmless. Raises ``RuntimeError`` when a different
    ``sources`` has already been imported in this process (``camera_api``
    would keep it): then call ``activate()`` before anything imports it.
    """
    loaded = sys.modules.get("sources")
    if loaded is not None:
        file = getattr(loaded, "__file__", None)
        if file is None or os.path.dirname(os.path.dirname(os.path.abspath(file))) != PATH:
            raise RuntimeError(
                "camera_api_tools.simulated.activate(): a different capture library 'sources' "
                "is already imported (%s); call activate() before anything imports sources "
                "or camera_api" % ("from " + file if file else repr(loaded)))
    if PATH in sys.path:
        sys.path.remove(PATH)
    sys.path.insert(0, PATH)


def cell(hand_eye: "Optional[ArrayLike]" = None, *, sphere_radius: float = 50.0) -> "Cell":
    """Puts the simulated device into a virtual robot cell and returns it.

    From now on each capture sees the cell's scene (robot-base frame, mm: a
    table with its top at Z = 0, a box, a sphere of `sphere_radius` mm) from
    the camera pose T(pose) · `hand_eye`, where pose is the one last given to
    the cell's ``move_to``. `hand_eye` (camera to tool, mm) is the cell's
    true matrix; by default :data:`camera_api_tools.simulated.virtual_cell.DEFAULT_HAND_EYE`.
    Activates the simulated device first (see :func:`activate`); a cell made
    earlier is replaced. ``close()`` on the cell puts the fixed scene back.
    """
    from camera_api_tools.simulated import virtual_cell

    activate()
    device: Any = importlib.import_module("sources.VarnoqShoot")
    made = virtual_cell.Cell(device,
                             virtual_cell.DEFAULT_HAND_EYE if hand_eye is None else hand_eye,
                             sphere_radius)
    device.cell = made
    return made
