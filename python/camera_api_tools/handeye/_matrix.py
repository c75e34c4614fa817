"""Poses, hand-eye matrices from files, and the check of a matrix."""
from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

Matrix = NDArray[np.float64]

#: Rotation parts further than this from orthonormal (max |RᵀR - I|) are not
#: rigid: a matrix written out with four decimals stays well inside it.
RIGID_TOLERANCE = 1e-3
# A camera's offset from the flange is tens to hundreds of millimetres: a
# shorter translation is most likely in metres, a much longer one a mistake.
_METRES_BELOW_MM = 5.0
_TOO_FAR_MM = 3000.0


class HandEyeError(ValueError):
    """Input the hand-eye tools cannot work with; the message says what to change."""


def pose_matrix(pose: Sequence[float]) -> Matrix:
    """The 4x4 tool-to-base transform of a robot pose [x, y, z, A, B, C]:
    translation unchanged (mm), R = Rz(C) Ry(B) Rx(A) with the angles in
    degrees about the fixed axes, as ``camera_api.get_R_T`` makes it."""
    if len(pose) < 6:
        raise HandEyeError("a pose has six values x, y, z, A, B, C; got %d" % len(pose))
    a, b, c = np.deg2rad(np.asarray(pose[3:6], dtype=float))
    ca, sa, cb, sb, cc, sc = np.cos(a), np.sin(a), np.cos(b), np.sin(b), np.cos(c), np.sin(c)
    T = np.eye(4)
    T[:3, :3] = [[cb * cc, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa],
                 [sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa],
                 [-sb, cb * sa, cb * ca]]
    T[:3, 3] = np.asarray(pose[:3], dtype=float)
    return T


def rigid_inverse(H: ArrayLike) -> Matrix:
    """The inverse of a rigid 4x4 transform (Rᵀ, -Rᵀt)."""
    H = np.asarray(H, dtype=float)
    inverse = np.eye(4)
    inverse[:3, :3] = H[:3, :3].T
    inverse[:3, 3] = -H[:3, :3].T @ H[:3, 3]
    return inverse


def nearest_rotation(M: ArrayLike) -> Matrix:
    """The rotation nearest to a 3x3 matrix in the Frobenius norm (det +1)."""
    u, _, vt = np.linalg.svd(np.asarray(M, dtype=float))
    d = np.sign(np.linalg.det(u @ vt))
    return np.asarray(u @ np.diag([1.0, 1.0, d]) @ vt, dtype=float)


def load_matrix(path: Union[str, "os.PathLike[str]"]) -> NDArray[np.float64]:
    """A matrix from a .npy, .txt (numbers separated by blanks or commas, one
    row a line) or .json file (a list of rows, or an object whose
    "eye_hand_matrix" or "matrix" is one). Its shape is left for the check."""
    name = os.fspath(path)
    extension = os.path.splitext(name)[1].lower()
    try:
        if extension == ".npy":
            with open(name, "rb") as f:
                data = np.load(f, allow_pickle=False)
        elif extension == ".txt":
            with open(name, encoding="utf-8") as f:
                rows = [line.replace(",", " ").split() for line in f
                        if line.strip() and not line.lstrip().startswith("#")]
            data = np.array(rows, dtype=float)
        elif extension == ".json":
            with open(name, encoding="utf-8") as f:
                value = json.load(f)
            if isinstance(value, dict):
                keys = [key for key in ("eye_hand_matrix", "matrix") if key in value]
                if not keys:
                    raise HandEyeError('%s: a JSON object holds the matrix under '
                                       '"eye_hand_matrix" or "matrix"; this one has %s'
                                       % (name, ", ".join(map(json.dumps, value)) or "no keys"))
                value = value[keys[0]]
            # numpy would read a null as NaN: it is no number.
            if None in np.array(value, dtype=object).ravel().tolist():
                raise ValueError("null in place of a number")
            data = np.array(value, dtype=float)
        else:
            raise HandEyeError("%s: expected a .npy, .txt or .json file" % name)
    except (ValueError, TypeError) as exc:
        if isinstance(exc, HandEyeError):
            raise
        raise HandEyeError("%s: not a matrix of numbers (%s)" % (name, exc)) from None
    return np.asarray(data, dtype=float)


@dataclass
class Finding:
    """One thing the check found likely wrong: what, and what to do."""

    kind: str  # "shape", "not finite", "bottom row", "not rigid", "reflection",
    #            "metres", "translation", "built-in default", "inverted", "does not fit"
    message: str


@dataclass
class CheckReport:
    """What :func:`check` measured, and its findings (empty when nothing is
    likely wrong). Figures that the shape did not allow are None."""

    shape: Tuple[int, ...]
    finite: bool
    bottom_row: Optional[List[float]] = None
    orthonormality_error: Optional[float] = None  # max |RᵀR - I|
    det: Optional[float] = None
    translation_length: Optional[float] = None  # in the matrix's own unit
    is_builtin_default: Optional[bool] = None  # None: the default was not at hand
    # Given captures and their poses: how far the sphere's centres scatter
    # (largest distance from their mean, mm) with the matrix and with its inverse.
    spread: Optional[float] = None
    inverse_spread: Optional[float] = None
    captures: int = 0
    findings: List[Finding] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.findings

    def __str__(self) -> str:
        lines = ["shape %s, %s" % ("x".join(map(str, self.shape)) or "scalar",
                                   "all finite" if self.finite else "NOT all finite")]
        if self.bottom_row is not None:
            lines.append("bottom row: %s" % " ".join("%g" % v for v in self.bottom_row))
        if self.orthonormality_error is not None and self.det is not None:
            lines.append("rotation: max |R^T R - I| = %.2g, det(R) = %.6f"
                         % (self.orthonormality_error, self.det))
        if self.translation_length is not None:
            lines.append("translation length: %.3f (mm expected)" % self.translation_length)
        if self.spread is not None:
            lines.append("sphere centres in %d captures: spread %.3f mm with this matrix, %s "
                         "with its inverse" % (self.captures, self.spread,
                                               "no inverse" if self.inverse_spread is None
                                               else "%.3f mm" % self.inverse_spread))
        lines.extend("note: " + note for note in self.notes)
        lines.extend("PROBLEM (%s): %s" % (f.kind, f.message) for f in self.findings)
        if not self.findings:
            lines.append("no problems found")
        return "\n".join(lines)


def builtin_default() -> Optional[Matrix]:
    """The hand-eye matrix a new ``camera_api.camera`` starts with, read from
    the module without touching the device; None when ``camera_api`` cannot
    be imported here (no capture library)."""
    try:
        import camera_api
    except ImportError:
        return None

    class _NoDevice(camera_api.camera):
        def init_device(self) -> None:
            """Reading the default needs no device."""

    return np.array(_NoDevice().eye_hand_matrix, dtype=float)


def check(H: ArrayLike, *, default: Optional[ArrayLike] = None,
          poses: Optional[Sequence[Sequence[float]]] = None,
          clouds: Optional[Sequence[Any]] = None, radius: Optional[float] = None,
          names: Optional[Sequence[str]] = None, tolerance: Optional[float] = None,
          max_spread: Optional[float] = None) -> CheckReport:
    """Measures a hand-eye matrix (camera to tool, mm) and says what is likely
    wrong with it. `default` is the module's built-in matrix to compare with;
    when None it is read from ``camera_api`` if that can be imported.

    Given camera-frame captures of a sphere of `radius` mm (`clouds`, as the
    capture library wrote them) and the arm's pose at each (`poses`), it
    also converts the sphere's centres with the matrix and with its inverse:
    an inverted matrix (tool to camera) scatters them, and its inverse makes
    them coincide, within `max_spread` mm (``verify``'s limit)."""
    try:
        M = np.array(H, dtype=float)
    except (TypeError, ValueError) as exc:
        raise HandEyeError("not a matrix of numbers: %s" % exc) from None
    report = CheckReport(shape=tuple(M.shape), finite=bool(np.isfinite(M).all()))
    add = report.findings.append
    if M.shape not in ((4, 4), (3, 4)):
        add(Finding("shape", "a hand-eye matrix is 4x4 (rotation and translation, then the "
                             "row 0 0 0 1); this one is %s: check how it was saved or read"
                    % ("x".join(map(str, M.shape)) or "a single number")))
        return report
    if not report.finite:
        add(Finding("not finite", "it holds NaN or infinite values: every converted point "
                                  "would be NaN; recalibrate or reload the matrix"))
        return report
    if M.shape == (3, 4):
        add(Finding("bottom row", "it has three rows only: append the row 0 0 0 1"))
    else:
        report.bottom_row = M[3].tolist()
        if not np.array_equal(M[3], [0.0, 0.0, 0.0, 1.0]):
            add(Finding("bottom row", "the last row is not 0 0 0 1, so it is not a rigid "
                                      "transform (the conversion ignores that row); "
                                      "set it to 0 0 0 1 and check the rest of the matrix"))
    R, t = M[:3, :3], M[:3, 3]
    report.orthonormality_error = float(np.abs(R.T @ R - np.eye(3)).max())
    report.det = float(np.linalg.det(R))
    report.translation_length = float(np.linalg.norm(t))
    if report.det < 0:
        add(Finding("reflection", "det(R) = %.4f is negative: the matrix mirrors the points "
                                  "(an axis flipped, or a left-handed camera frame); recheck "
                                  "the axes' signs where the matrix came from" % report.det))
    elif report.orthonormality_error > RIGID_TOLERANCE:
        stretch = np.linalg.svd(R, compute_uv=False)
        add(Finding("not rigid", "the rotation part is not orthonormal (max |R^T R - I| = "
                                 "%.2g): it stretches or shrinks points by up to %.2g%%; "
                                 "recalibrate, or at least replace R by its nearest rotation"
                    % (report.orthonormality_error, 100 * np.abs(stretch - 1.0).max())))
    if 0.0 < report.translation_length < _METRES_BELOW_MM:
        add(Finding("metres", "the translation is %.4g long: in millimetres the camera would "
                              "sit inside the flange, so it is most likely in metres; multiply "
                              "the translation column by 1000" % report.translation_length))
    elif report.translation_length == 0.0:
        add(Finding("translation", "the translation is zero: no camera sits exactly at the "
                                   "tool's origin; the translation column is missing"))
    elif report.translation_length > _TOO_FAR_MM:
        add(Finding("translation", "the translation is %.0f mm long, more than an arm's tool "
                                   "reaches: check its unit and that column 3 holds it"
                    % report.translation_length))
    if clouds is not None or poses is not None:
        _check_on_captures(M, report, poses, clouds, radius, names, tolerance, max_spread)
    if default is None:
        default = builtin_default()
        if default is None:
            report.notes.append("not compared with camera_api's built-in default: camera_api "
                                "cannot be imported here")
    if default is not None and M.shape == (4, 4):
        report.is_builtin_default = bool(np.allclose(M, np.asarray(default, dtype=float),
                                                     rtol=0.0, atol=1e-6))
        if report.is_builtin_default:
            add(Finding("built-in default", "this is camera_api's built-in default, one cell's "
                                            "calibration and not yours: calibrate your camera "
                                            "(hand-eye calibrate) and pass the result to "
                                            "set_eye_hand_matrix"))
    return report


def _check_on_captures(M: Matrix, report: CheckReport,
                       poses: Optional[Sequence[Sequence[float]]],
                       clouds: Optional[Sequence[Any]], radius: Optional[float],
                       names: Optional[Sequence[str]], tolerance: Optional[float],
                       max_spread: Optional[float]) -> None:
    from camera_api_tools.handeye import _solve, _sphere

    if clouds is None or poses is None or radius is None:
        raise HandEyeError("checking a matrix on captures needs the captures, their poses and "
                           "the sphere's radius, all three")
    if len(poses) != len(clouds):
        raise HandEyeError("%d poses for %d captures: give one pose per capture, in the same "
                           "order" % (len(poses), len(clouds)))
    if len(clouds) < 2:
        raise HandEyeError("checking a matrix on captures needs captures from at least 2 "
                           "poses, got %d" % len(clouds))
    limit = _solve.DEFAULT_MAX_SPREAD_MM if max_spread is None else float(max_spread)
    labels = _solve._names(len(clouds), names)
    band = _sphere.DEFAULT_TOLERANCE_MM if tolerance is None else tolerance
    centres = np.array([_sphere.fit_sphere(cloud, radius, tolerance=band, what=label).centre
                        for cloud, label in zip(clouds, labels)])
    tools = np.array([pose_matrix(pose) for pose in poses])

    def spread(matrix: Matrix) -> float:
        camera = np.einsum("ij,nj->ni", matrix[:3, :3], centres) + matrix[:3, 3]
        base = np.einsum("nij,nj->ni", tools[:, :3, :3], camera) + tools[:, :3, 3]
        return float(np.linalg.norm(base - base.mean(axis=0), axis=1).max())

    full = M if M.shape == (4, 4) else np.vstack([M, [0.0, 0.0, 0.0, 1.0]])
    report.captures = len(clouds)
    report.spread = spread(full)
    if abs(np.linalg.det(full)) > 1e-12:
        report.inverse_spread = spread(np.linalg.inv(full))
    if report.spread <= limit:
        return
    # Its inverse must fit the captures, not merely scatter them less: with
    # poses that are not the captures' both scatter, in either order.
    if report.inverse_spread is not None and report.inverse_spread <= limit:
        report.findings.append(Finding(
            "inverted", "the sphere's centres scatter by %.3f mm with it and by %.3f mm with "
                        "its inverse: it is most likely inverted (tool to camera, where camera "
                        "to tool is meant); use its inverse" % (report.spread,
                                                                report.inverse_spread)))
    else:
        report.findings.append(Finding(
            "does not fit", "the sphere's centres scatter by %.3f mm with it, over the limit "
                            "of %g mm: it is not this cell's matrix, or the poses are not "
                            "the captures'; calibrate again (hand-eye calibrate)"
                            % (report.spread, limit)))


def save_matrix(H: ArrayLike, path: Union[str, "os.PathLike[str]"]) -> None:
    """Writes a matrix as :func:`load_matrix` reads it, by the file's ending."""
    name = os.fspath(path)
    M = np.asarray(H, dtype=float)
    extension = os.path.splitext(name)[1].lower()
    # Through Python's own files, as the reads are.
    if extension == ".npy":
        with open(name, "wb") as f:
            np.save(f, M, allow_pickle=False)
    elif extension == ".txt":
        with open(name, "w", encoding="utf-8") as f:
            np.savetxt(f, M, fmt="%.17g")
    elif extension == ".json":
        with open(name, "w", encoding="utf-8") as f:
            json.dump({"eye_hand_matrix": M.tolist()}, f, indent=1)
    else:
        raise HandEyeError("%s: write the matrix to a .npy, .txt or .json file" % name)
