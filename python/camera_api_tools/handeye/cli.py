"""``camera-api hand-eye check|verify|calibrate``: the hand-eye tools on files.

Each prints its report to stdout; a matrix the check flags, or input the tools
cannot work with, ends in one ``camera-api: error: ...`` line and status 1.
"""
from __future__ import annotations

import argparse
import importlib.util
import os
from typing import Any, List

from camera_api_tools._commands import Failure, add_command, read_cloud
from camera_api_tools.handeye._sphere import DEFAULT_TOLERANCE_MM


def register(commands: Any) -> None:
    """Adds the ``hand-eye`` command to the launcher's subcommands."""
    hand_eye = add_command(
        commands, "hand-eye",
        "Check a hand-eye matrix, verify it on captures of a sphere, or calibrate one.",
        "Check a hand-eye matrix, verify it on captures of a calibration sphere, or "
        "calibrate one from such captures and the arm's poses.")
    actions = hand_eye.add_subparsers(dest="hand_eye_command", metavar="ACTION")
    actions.required = True

    check = add_command(
        actions, "check", "Say what is likely wrong with a hand-eye matrix.",
        "Report a hand-eye matrix's shape, finiteness, bottom row, rotation and translation, "
        "and say what is likely wrong with it and what to do; the status is 1 when anything "
        "is flagged.")
    check.add_argument("matrix", metavar="FILE", help="The matrix: a .npy, .txt or .json file.")
    check.set_defaults(action=_check)

    verify = add_command(
        actions, "verify",
        "Report how far the sphere's centres scatter in converted captures.",
        "Fit the sphere in captures the module converted (robot-base frame) and report how "
        "far its centres scatter: with the right hand-eye matrix they coincide.")
    verify.add_argument("captures", nargs="+", metavar="CAPTURE",
                        help="PCD files, or folders of them.")
    _add_sphere_options(verify)
    verify.add_argument("--png", metavar="FILE", help="Draw the centres and their spread here.")
    verify.set_defaults(action=_verify)

    calibrate = add_command(
        actions, "calibrate",
        "Solve the hand-eye matrix from camera-frame captures of a sphere.",
        "Solve the hand-eye matrix from camera-frame captures of a sphere and the arm's pose "
        "at each, and print it with its residual and conditioning.")
    calibrate.add_argument("folder", metavar="FOLDER",
                           help="The captures as the capture library wrote them (camera frame).")
    calibrate.add_argument("poses", metavar="POSES.csv",
                           help="One row a capture: [name,] x, y, z, A, B, C (mm, degrees).")
    _add_sphere_options(calibrate)
    calibrate.add_argument("-o", "--output", metavar="FILE",
                           help="Write the matrix here (a .npy, .txt or .json file).")
    calibrate.set_defaults(action=_calibrate)


def _add_sphere_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--radius", type=float, required=True, metavar="MM",
                        help="The calibration sphere's radius in mm.")
    parser.add_argument("--tolerance", type=float, default=DEFAULT_TOLERANCE_MM, metavar="MM",
                        help="How far from the sphere's surface a point may lie and still "
                             "count, in mm (default %g)." % DEFAULT_TOLERANCE_MM)


def _check(args: argparse.Namespace) -> str:
    from camera_api_tools import handeye

    try:
        H = handeye.load_matrix(args.matrix)
    except (OSError, handeye.HandEyeError) as exc:
        raise Failure(str(exc))
    report = handeye.check(H, default=_module_default())
    if not report.ok:
        print("%s:\n%s" % (args.matrix, report))
        raise Failure("%s: %d problem%s found (see above)"
                      % (args.matrix, len(report.findings), "s" * (len(report.findings) > 1)))
    return "%s:\n%s" % (args.matrix, report)


def _module_default() -> Any:
    """camera_api's built-in matrix; with no capture library here the
    simulated one stands in for the import (the default does not depend on
    it), as this process imports nothing else."""
    from camera_api_tools import handeye, simulated

    if importlib.util.find_spec("camera_api") is None:
        return None
    if importlib.util.find_spec("sources") is None:
        simulated.activate()
    return handeye.builtin_default()


def _read_clouds(names: List[str]) -> List[Any]:
    clouds = []
    for name in names:
        cloud = read_cloud(name)
        if len(cloud.points) == 0:
            raise Failure("%s: Open3D read no points from it" % name)
        clouds.append(cloud)
    return clouds


def _verify(args: argparse.Namespace) -> str:
    from camera_api_tools import handeye

    names: List[str] = []
    for given in args.captures:
        if os.path.isdir(given):
            found = [os.path.join(given, n) for n in sorted(os.listdir(given))
                     if n.lower().endswith(".pcd")]
            if not found:
                raise Failure("%s: no .pcd captures in it; give the folder the captures "
                              "were written to, or the files themselves" % given)
            names.extend(found)
        elif os.path.isfile(given):
            names.append(given)
        else:
            raise Failure("%s: no such file or folder" % given)
    try:
        result = handeye.verify(_read_clouds(names), args.radius, names=names,
                                tolerance=args.tolerance)
    except handeye.HandEyeError as exc:
        raise Failure(str(exc))
    text = str(result)
    if args.png:
        try:
            result.draw(args.png)
        except (OSError, ValueError) as exc:
            raise Failure("cannot draw %s: %s" % (args.png, exc))
        text += "\npicture: " + os.path.abspath(args.png)
    return text


def _calibrate(args: argparse.Namespace) -> str:
    import warnings

    from camera_api_tools import handeye

    try:
        names, poses = handeye.read_poses(args.poses, args.folder)
        with warnings.catch_warnings():  # the report carries them
            warnings.simplefilter("ignore", handeye.HandEyeWarning)
            result = handeye.calibrate(poses, _read_clouds(names), args.radius,
                                       names=[os.path.basename(n) for n in names],
                                       tolerance=args.tolerance)
        if args.output:
            handeye.save_matrix(result.hand_eye, args.output)
    except (OSError, handeye.HandEyeError) as exc:
        raise Failure(str(exc))
    text = str(result)
    if args.output:
        text += "\nmatrix: " + os.path.abspath(args.output)
    return text
