"""Verify a hand-eye matrix on base-frame captures of a sphere, and solve one
from camera-frame captures and the arm's poses."""
from __future__ import annotations

import csv
import os
import re
import warnings
from dataclasses import dataclass, field
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from camera_api_tools.handeye._matrix import (
    HandEyeError, Matrix, nearest_rotation, pose_matrix)
from camera_api_tools.handeye._sphere import DEFAULT_TOLERANCE_MM, SphereFit, fit_sphere

#: Fewer poses than this cannot fix the nine rotation unknowns, the
#: translation and the sphere's centre of the linear step (three equations a pose).
MIN_POSES = 5
# The scaled Jacobian's condition number above which the poses do not fix the
# matrix well: noise of a tenth of a millimetre then moves it by millimetres.
_CONDITION_LIMIT = 1e3
# Turns of the arm whose axes lie within this ratio of one line: one axis only.
_ONE_AXIS_RATIO = 0.1
_MIN_TURN_DEG = 5.0
#: How far the sphere's centres may scatter (largest distance from their mean,
#: mm) for ``verify`` to pass. With the right matrix the arm's positioning
#: error and the sensor's noise scatter them by a few tenths of a millimetre
#: on an industrial arm; a wrong matrix scatters them by far more: a rotation
#: off by 0.1 degree moves a point 600 mm from the camera by 1 mm, a wrong
#: translation moves the centres by up to its own error.
DEFAULT_MAX_SPREAD_MM = 1.0
#: The RMS distance (mm) of the calibrated centres from the sphere's above
#: which ``calibrate`` refuses its result: the same figure as the spread's,
#: as a solution that fits its own captures worse could not pass ``verify``.
DEFAULT_MAX_RESIDUAL_MM = 1.0
# Angles all within this many units of zero read as radians: a pose set in
# degrees that turns by so little cannot be calibrated anyway.
_RADIANS_BOUND = 2 * np.pi + 1e-6


class HandEyeWarning(UserWarning):
    """A calibration that ran but should not be trusted; the text says why."""


def _names(count: int, names: Optional[Sequence[str]]) -> List[str]:
    if names is None:
        return ["capture %d" % (i + 1) for i in range(count)]
    if len(names) != count:
        raise HandEyeError("%d names for %d captures" % (len(names), count))
    return [str(n) for n in names]


@dataclass
class Verification:
    """The sphere's centre in each base-frame capture and how far they scatter.

    `spread` is the largest distance of a centre from their mean, `rms` the
    root mean square of those distances (mm); `offsets` are the centres minus
    their mean, one row a capture."""

    names: List[str]
    fits: List[SphereFit]
    centre: NDArray[np.float64]
    offsets: NDArray[np.float64]
    spread: float
    rms: float
    max_spread: float = DEFAULT_MAX_SPREAD_MM

    @property
    def passed(self) -> bool:
        """Whether the centres coincide within `max_spread`."""
        return self.spread <= self.max_spread

    @property
    def worst(self) -> int:
        """The index of the capture whose centre lies farthest from the mean."""
        return int(np.argmax(np.linalg.norm(self.offsets, axis=1)))

    def verdict(self) -> str:
        """"PASS: ..." or "FAIL: ..." with the likely cause, in one line."""
        if self.passed:
            return "PASS: spread %.3f mm, within the limit of %g mm" % (self.spread,
                                                                        self.max_spread)
        worst = self.worst
        line = ("FAIL: spread %.3f mm, over the limit of %g mm; worst %s, %.3f mm from the "
                "mean" % (self.spread, self.max_spread, self.names[worst],
                          np.linalg.norm(self.offsets[worst])))
        others = np.delete(np.array([fit.centre for fit in self.fits]), worst, axis=0)
        if len(others) >= 2 and _spread(others) <= self.max_spread:
            return line + ("; the others agree: that capture's pose is likely wrong, or it "
                           "was converted with another pose")
        return line + ("; the centres scatter in every capture: the hand-eye matrix does not "
                       "fit this cell (try hand-eye check), or the poses are not the arm's")

    def __str__(self) -> str:
        worst = self.worst
        lines = [_row(_VERIFY_COLUMNS, _VERIFY_TITLES)]
        for number, (name, fit, offset) in enumerate(zip(self.names, self.fits, self.offsets)):
            lines.append(_row(_VERIFY_COLUMNS, (name[-24:], *fit.centre, np.linalg.norm(offset),
                                                fit.residual, fit.inliers,
                                                "worst" if number == worst else "")))
        lines.append("%d captures: centre %s mm, spread %.3f mm (max from the mean), "
                     "rms %.3f mm" % (len(self.fits), np.array2string(
                         self.centre, precision=2, separator=", "), self.spread, self.rms))
        lines.append(self.verdict())
        return "\n".join(lines)

    def draw(self, path: Union[str, "os.PathLike[str]"], *, title: Optional[str] = None,
             target: float = 0.5) -> Any:
        """A PNG of the centres' offsets from their mean (top and side view,
        mm), with circles of the spread and of the `target` spread (mm);
        returns the matplotlib Figure."""
        from camera_api_tools.handeye._picture import draw_centres

        return draw_centres(self, path, title=title, target=target)

    def write_html(self, path: Union[str, "os.PathLike[str]"], clouds: Sequence[Any] = (), *,
                   title: Optional[str] = None) -> Any:
        """A 3D view in one HTML page (camera_api_tools.view): the captures
        verified (`clouds`, in the order of `names`; none to show the centres
        alone), the sphere's centre found in each and their mean, and the
        robot-base frame; returns the figure written."""
        from camera_api_tools import view

        centres = {"%s: %.3f mm off" % (name, np.linalg.norm(offset)): fit.centre
                   for name, fit, offset in zip(self.names, self.fits, self.offsets)}
        centres["mean of the %d centres" % len(self.fits)] = self.centre
        headline = ("sphere centre in %d captures: spread %.3f mm (max from the mean), "
                    "rms %.3f mm" % (len(self.fits), self.spread, self.rms))
        listed = list(clouds)
        if not listed:  # the centres alone, with their frame
            listed, names = [np.empty((0, 3))], ["(no captures given)"]
        else:
            names = [os.path.basename(n) for n in self.names]
            if len(listed) != len(names):
                raise HandEyeError("%d clouds for %d verified captures" % (len(listed), len(names)))
        return view.write_html(path, listed, names=names, centres=centres,
                               title=headline if title is None else "%s\n%s" % (title, headline))


# One column of the verify table: its title, then the format of its values;
# the title takes the column's width and alignment, so the two stay in line.
_VERIFY_COLUMNS = ("%-24s", "%9.2f", "%9.2f", "%9.2f", "%9.3f", "%8.3f", "%8d", "%s")
_VERIFY_TITLES = ("capture", "x (mm)", "y (mm)", "z (mm)", "off (mm)", "fit rms", "inliers", "")


def _row(columns: Sequence[str], values: Sequence[Any]) -> str:
    cells = []
    for spec, value in zip(columns, values):
        if isinstance(value, str) and not spec.endswith("s"):
            # A title over numbers: right-aligned in the numbers' width.
            cells.append(value.rjust(int(re.sub(r"[^\d.]", "", spec).split(".")[0])))
        else:
            cells.append(spec % value)
    return " ".join(cells).rstrip()


def _spread(centres: NDArray[np.float64]) -> float:
    return float(np.linalg.norm(centres - centres.mean(axis=0), axis=1).max())


def verify(clouds: Sequence[Any], radius: float, *, names: Optional[Sequence[str]] = None,
           tolerance: float = DEFAULT_TOLERANCE_MM,
           max_spread: float = DEFAULT_MAX_SPREAD_MM) -> Verification:
    """Finds the sphere of `radius` (mm) in each capture as the module
    converted it (robot-base frame: (N, 3) arrays or Open3D clouds) and
    measures how far the centres scatter. With the right hand-eye matrix they
    coincide to the sensor's noise; a wrong one spreads them by centimetres.
    The result passes when the spread is at most `max_spread` mm."""
    if len(clouds) < 2:
        raise HandEyeError("verify needs captures from at least 2 poses, got %d" % len(clouds))
    if not max_spread > 0:
        raise HandEyeError("the spread's limit must be a positive length in mm, got %r"
                           % (max_spread,))
    labels = _names(len(clouds), names)
    fits = [fit_sphere(cloud, radius, tolerance=tolerance, what=label)
            for cloud, label in zip(clouds, labels)]
    centres = np.array([fit.centre for fit in fits])
    centre = centres.mean(axis=0)
    offsets = centres - centre
    distance = np.linalg.norm(offsets, axis=1)
    return Verification(names=labels, fits=fits, centre=centre, offsets=offsets,
                        spread=float(distance.max()), rms=float(np.sqrt(np.mean(distance ** 2))),
                        max_spread=float(max_spread))


@dataclass
class Calibration:
    """The solved hand-eye matrix (camera to tool, mm; hand it to
    ``set_eye_hand_matrix``) and how well the captures fix it.

    `residual` is the RMS distance (mm) of the base-frame centres from the
    solved `sphere_centre`; `condition` the condition number of the scaled
    Jacobian at the solution (large: the poses do not fix the matrix);
    `warnings` say why a result should not be trusted."""

    hand_eye: Matrix
    sphere_centre: NDArray[np.float64]
    residual: float
    residuals: NDArray[np.float64]
    condition: float
    linear_condition: float
    camera_centres: NDArray[np.float64]
    warnings: List[str] = field(default_factory=list)
    names: List[str] = field(default_factory=list)

    def __str__(self) -> str:
        lines = ["hand-eye matrix (camera to tool, mm):"]
        lines.extend("  " + " ".join("%12.6f" % v for v in row) for row in self.hand_eye)
        lines.append("sphere centre in the base frame: %s mm" % np.array2string(
            self.sphere_centre, precision=3, separator=", "))
        worst = int(np.argmax(self.residuals))
        lines.append("residual: %.3f mm rms over %d poses (largest %.3f mm%s); condition %.3g"
                     % (self.residual, len(self.residuals), self.residuals[worst],
                        ", " + self.names[worst] if self.names else "", self.condition))
        lines.extend("WARNING: " + w for w in self.warnings)
        return "\n".join(lines)


class CalibrationRefused(HandEyeError):
    """A calibration that solved, but whose result cannot be right: the
    message gives the likely cause; `calibration` holds the result."""

    def __init__(self, message: str, calibration: Calibration) -> None:
        super().__init__(message)
        self.calibration = calibration


@dataclass
class _Solution:
    hand_eye: Matrix
    sphere_centre: NDArray[np.float64]
    per_pose: NDArray[np.float64]
    jacobian: NDArray[np.float64]
    linear_condition: float

    @property
    def residual(self) -> float:
        return float(np.sqrt(np.mean(self.per_pose ** 2)))


def _solve(Rs: NDArray[np.float64], ts: NDArray[np.float64],
           centres: NDArray[np.float64]) -> _Solution:
    """H and the sphere's base-frame centre c from the tool's rotations and
    translations and the camera-frame centres, one row a pose."""
    from scipy.optimize import least_squares
    from scipy.spatial.transform import Rotation

    # R_i (X p_i + t) - c = -t_i, linear in the rows of X, t and c.
    n = len(Rs)
    A = np.zeros((3 * n, 15))
    for i in range(n):
        A[3 * i:3 * i + 3, :9] = np.kron(Rs[i], centres[i][None, :])
        A[3 * i:3 * i + 3, 9:12] = Rs[i]
        A[3 * i:3 * i + 3, 12:] = -np.eye(3)
    b = -ts.reshape(-1)
    scale = np.linalg.norm(A, axis=0)
    solution, *_ = np.linalg.lstsq(A / scale, b, rcond=None)
    linear_condition = float(np.linalg.cond(A / scale))
    R0 = nearest_rotation((solution / scale)[:9].reshape(3, 3))
    # With R fixed, t and c once more by linear least squares.
    tc, *_ = np.linalg.lstsq(A[:, 9:], b - A[:, :9] @ R0.reshape(-1), rcond=None)

    def residuals(x: NDArray[np.float64]) -> NDArray[np.float64]:
        R = Rotation.from_rotvec(x[:3]).as_matrix() @ R0
        camera_in_tool = centres @ R.T + x[3:6]
        base = np.einsum("nij,nj->ni", Rs, camera_in_tool) + ts
        return np.asarray((base - x[6:]).reshape(-1))

    result = least_squares(residuals, np.concatenate([np.zeros(3), tc]), method="lm",
                           x_scale=np.r_[np.full(3, 1e-3), np.ones(6)])
    H = np.eye(4)
    H[:3, :3] = Rotation.from_rotvec(result.x[:3]).as_matrix() @ R0
    H[:3, 3] = result.x[3:6]
    return _Solution(hand_eye=H, sphere_centre=np.array(result.x[6:]),
                     per_pose=np.linalg.norm(result.fun.reshape(-1, 3), axis=1),
                     jacobian=np.asarray(result.jac), linear_condition=linear_condition)


def _tools(poses: Sequence[Sequence[float]]) -> Tuple[NDArray[np.float64], NDArray[np.float64]]:
    tools = np.array([pose_matrix(pose) for pose in poses])
    return tools[:, :3, :3], tools[:, :3, 3]


def calibrate(poses: Sequence[Sequence[float]], camera_frame_clouds: Sequence[Any],
              radius: float, *, names: Optional[Sequence[str]] = None,
              tolerance: float = DEFAULT_TOLERANCE_MM,
              max_residual: float = DEFAULT_MAX_RESIDUAL_MM) -> Calibration:
    """Solves the hand-eye matrix H (camera to tool, the right factor of
    T(pose) · H) and the sphere's base-frame centre c from captures of a
    sphere of `radius` mm that stands still, each taken in the camera frame
    at its arm pose [x, y, z, A, B, C] (mm, degrees).

    Linear least squares first (R as nine unknowns, t and c), then the
    nearest rotation, then a nonlinear refinement of R, t and c. A result
    whose residual exceeds `max_residual` mm cannot be right: it raises
    :class:`CalibrationRefused`, which names the likely cause (angles in
    radians, a wrong pose, poses out of order or of the wrong sign)."""
    if len(poses) != len(camera_frame_clouds):
        raise HandEyeError("%d poses for %d captures: give one pose per capture, in the same "
                           "order" % (len(poses), len(camera_frame_clouds)))
    if len(poses) < MIN_POSES:
        raise HandEyeError("calibration needs at least %d poses, got %d: capture the sphere "
                           "from 8 to 12 poses, turned about different axes"
                           % (MIN_POSES, len(poses)))
    if not max_residual > 0:
        raise HandEyeError("the residual's limit must be a positive length in mm, got %r"
                           % (max_residual,))
    labels = _names(len(poses), names)
    Rs, ts = _tools(poses)
    centres = np.array([fit_sphere(cloud, radius, tolerance=tolerance, what=label).centre
                        for cloud, label in zip(camera_frame_clouds, labels)])
    solved = _solve(Rs, ts, centres)
    # Each column scaled to unit length: the figure then depends neither on
    # the units (radians against mm) nor on how far the sphere is.
    jacobian = solved.jacobian
    singular = np.linalg.svd(jacobian / np.linalg.norm(jacobian, axis=0), compute_uv=False)
    condition = float(singular[0] / singular[-1]) if singular[-1] > 0 else float("inf")
    calibration = Calibration(
        hand_eye=solved.hand_eye, sphere_centre=solved.sphere_centre,
        residual=solved.residual, residuals=solved.per_pose,
        condition=condition, linear_condition=solved.linear_condition, camera_centres=centres,
        warnings=_pose_set_warnings(Rs, centres), names=labels)
    if calibration.residual > max_residual:
        raise CalibrationRefused(_implausible(poses, centres, calibration, max_residual),
                                 calibration)
    if condition > _CONDITION_LIMIT and not calibration.warnings:
        calibration.warnings.append(
            "the poses fix the matrix poorly (condition %.3g): add poses turned about other "
            "axes and with the sphere at other places in the image" % condition)
    for text in calibration.warnings:
        warnings.warn(text, HandEyeWarning, stacklevel=2)
    return calibration


def _implausible(poses: Sequence[Sequence[float]], centres: NDArray[np.float64],
                 calibration: Calibration, max_residual: float) -> str:
    """Why a calibration's centres disagree by more than `max_residual`: the
    likeliest cause that the captures themselves bear out."""
    head = ("the calibration is not plausible: the sphere's centres disagree by %.3f mm rms "
            "(limit %g mm)" % (calibration.residual, max_residual))
    angles = np.array([pose[3:6] for pose in poses], dtype=float)
    if np.abs(angles).max() <= _RADIANS_BOUND:
        in_degrees = [list(pose[:3]) + list(np.degrees(np.asarray(pose[3:6], dtype=float)))
                      for pose in poses]
        again = _solve(*_tools(in_degrees), centres).residual
        return head + ("; the angles A, B, C look like radians: all lie within +-2 pi, and "
                       "read as radians the centres %s %.3f mm; give them in degrees "
                       "(radians x 57.2958)"
                       % ("agree to" if again <= max_residual else "still disagree by", again))
    worst = int(np.argmax(calibration.residuals))
    rest = np.delete(np.arange(len(poses)), worst)
    Rs, ts = _tools(poses)
    without = _solve(Rs[rest], ts[rest], centres[rest]).residual
    if len(rest) >= MIN_POSES and without <= max_residual:
        return head + ("; without %s the others agree to %.3f mm: its pose is wrong or "
                       "belongs to another capture; correct its row or retake it"
                       % (calibration.names[worst], without))
    return head + ("; the poses do not belong to their captures: check their order (one row "
                   "a capture, in the order of the captures' names, or each row naming its "
                   "capture) and the signs of the angles and the translation, which some "
                   "controllers report in another convention")


def _pose_set_warnings(Rs: NDArray[np.float64], centres: NDArray[np.float64]) -> List[str]:
    """What in the pose set keeps it from fixing the matrix."""
    from scipy.spatial.transform import Rotation

    turns = Rotation.from_matrix(np.einsum("nij,kj->nik", Rs, Rs[0])).as_rotvec()
    angles = np.degrees(np.linalg.norm(turns, axis=1))
    if angles.max() < _MIN_TURN_DEG:
        return ["the arm barely turns between the poses (at most %.1f degrees): the rotation "
                "cannot be told from the translation; turn it by 20 to 30 degrees about "
                "different axes" % angles.max()]
    singular = np.linalg.svd(turns, compute_uv=False)
    if singular[1] < _ONE_AXIS_RATIO * singular[0]:
        axis = np.linalg.svd(turns)[2][0]
        return ["the arm turns about one axis only (about %s in the base frame): the "
                "translation along that axis cannot be found; add poses turned about "
                "other axes" % np.array2string(axis * np.sign(axis[np.argmax(np.abs(axis))]),
                                               precision=2, separator=", ")]
    return []


def read_poses(csv_path: Union[str, "os.PathLike[str]"],
               folder: Union[str, "os.PathLike[str]"]) -> Tuple[List[str], List[List[float]]]:
    """The captures of `folder` (its .pcd files) and their poses from a CSV
    file: one row a capture, either "name, x, y, z, A, B, C" or the six
    numbers alone, then matched to the captures in the order of their names.
    A first row that is not numbers is a header."""
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise HandEyeError("%s: not a folder of captures" % folder)
    captures = sorted(name for name in os.listdir(folder) if name.lower().endswith(".pcd"))
    if not captures:
        raise HandEyeError("%s: no .pcd captures in it" % folder)
    named = read_pose_rows(csv_path)
    if all(name is None for name, _ in named):
        if len(named) != len(captures):
            raise HandEyeError("%d poses for %d captures in %s: give one row a capture (in "
                               "the order of the captures' names) or name each capture in its "
                               "row" % (len(named), len(captures), folder))
        return [os.path.join(folder, c) for c in captures], [pose for _, pose in named]
    if any(name is None for name, _ in named):
        raise HandEyeError("%s: name the capture in every row or in none"
                           % os.fspath(csv_path))
    listed = [str(name) for name, _ in named]
    missing = [name for name in listed if not os.path.isfile(os.path.join(folder, name))]
    unlisted = sorted(set(captures) - set(listed))
    # One capture under two poses would pull the solution towards neither.
    twice = sorted(name for name in set(listed) if listed.count(name) > 1)
    if missing or unlisted or twice:
        raise HandEyeError("the poses do not match the captures: %s" % "; ".join(
            part for part in (
                "no such capture in %s: %s" % (folder, ", ".join(missing)) if missing else "",
                "captures without a pose: %s" % ", ".join(unlisted) if unlisted else "",
                "captures in more than one row: %s" % ", ".join(twice) if twice else "")
            if part))
    return [os.path.join(folder, name) for name in listed], [pose for _, pose in named]


def read_pose_rows(csv_path: Union[str, "os.PathLike[str]"]
                   ) -> List[Tuple[Optional[str], List[float]]]:
    """The rows of a poses CSV file as (capture's name or None, pose); a
    first row that is not numbers is a header."""
    try:
        # utf-8-sig: spreadsheets on Windows start their CSV files with a byte
        # order mark, which would turn the first pose into a "header".
        with open(os.fspath(csv_path), newline="", encoding="utf-8-sig") as f:
            rows = [[cell.strip() for cell in row] for row in csv.reader(f)
                    if any(cell.strip() for cell in row)]
    except OSError as exc:
        raise HandEyeError("cannot read the poses: %s" % exc) from None
    named: List[Tuple[Optional[str], List[float]]] = []
    for number, row in enumerate(rows, 1):
        if len(row) not in (6, 7):
            raise HandEyeError("%s, row %d: expected x, y, z, A, B, C, with or without a "
                               "capture's name first; got %d fields"
                               % (os.fspath(csv_path), number, len(row)))
        try:
            values = [float(v) for v in row[-6:]]
        except ValueError:
            if number == 1:
                continue  # a header
            raise HandEyeError("%s, row %d: the pose is not six numbers: %s"
                               % (os.fspath(csv_path), number, ", ".join(row))) from None
        named.append((row[0] if len(row) == 7 else None, values))
    return named
