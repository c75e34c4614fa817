"""Hand-eye tools: check a matrix, verify it on captures of a sphere,
calibrate one from them.

The hand-eye matrix H maps camera coordinates to tool coordinates (mm); the
module converts a camera-frame point p taken at the arm pose P into the
robot-base frame as T(P) · H · p, where T(P) is ``camera_api.get_R_T`` of the
pose. A sphere standing still in the cell therefore has one base-frame
centre c: T(P_i) · H · p_i = c for its camera-frame centre p_i in every
capture i. ``verify`` measures how far the base-frame centres scatter;
``calibrate`` solves H and c from the camera-frame centres.
"""
from camera_api_tools.handeye._matrix import (
    CheckReport, Finding, HandEyeError, builtin_default, check, load_matrix, nearest_rotation,
    pose_matrix, rigid_inverse, save_matrix)
from camera_api_tools.handeye._solve import (
    DEFAULT_MAX_RESIDUAL_MM, DEFAULT_MAX_SPREAD_MM, Calibration, CalibrationRefused,
    HandEyeWarning, Verification, calibrate, read_pose_rows, read_poses, verify)
from camera_api_tools.handeye._sphere import SphereFit, fit_sphere

__all__ = [
    "DEFAULT_MAX_RESIDUAL_MM", "DEFAULT_MAX_SPREAD_MM", "Calibration", "CalibrationRefused",
    "CheckReport", "Finding", "HandEyeError", "HandEyeWarning", "SphereFit",
    "Verification", "builtin_default", "calibrate", "check", "fit_sphere", "load_matrix",
    "nearest_rotation", "pose_matrix", "read_pose_rows", "read_poses", "rigid_inverse",
    "save_matrix", "verify",
]
