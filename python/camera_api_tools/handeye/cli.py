"""``camera-api hand-eye check|verify|calibrate|simulate``: the hand-eye tools
on files, and the virtual cell that makes such files.

Each prints its report to stdout; a matrix the check flags, a verification
that fails, a calibration refused, or input the tools cannot work with, ends
in one ``camera-api: error: ...`` line and status 1.
"""
from __future__ import annotations

import argparse
import importlib.util
import os
from typing import Any, List

from camera_api_tools._commands import Failure, add_command, read_cloud
from camera_api_tools.handeye._solve import DEFAULT_MAX_RESIDUAL_MM, DEFAULT_MAX_SPREAD_MM
from camera_api_tools.handeye._sphere import DEFAULT_TOLERANCE_MM

# Why the limits are what they are, for the commands' help.
SPREAD_HELP = (
    "The largest distance in mm that a sphere centre may lie from the centres' mean for the "
    "verdict PASS (default %g). With the right matrix the arm's positioning error and the "
    "sensor's noise scatter the centres by a few tenths of a millimetre on an industrial arm; "
    "a rotation off by 0.1 degree already moves a point 600 mm from the camera by 1 mm, and a "
    "wrong matrix scatters them by centimetres." % DEFAULT_MAX_SPREAD_MM)


def register(commands: Any) -> None:
    """Adds the ``hand-eye`` command to the launcher's subcommands."""
    hand_eye = add_command(
        commands, "hand-eye",
        "Check a hand-eye matrix, verify it on captures of a sphere, or calibrate one.",
        "The hand-eye tools: 'check' says what is likely wrong with a hand-eye matrix, "
        "'verify' measures it on captures of a calibration sphere and says PASS or FAIL, "
        "'calibrate' solves one from such captures and the arm's poses, and 'simulate' makes "
        "such captures and their poses file on the simulated device's virtual cell.")
    actions = hand_eye.add_subparsers(dest="hand_eye_command", metavar="ACTION")
    actions.required = True

    check = add_command(
        actions, "check", "Say what is likely wrong with a hand-eye matrix.",
        "Report a hand-eye matrix's shape, finiteness, bottom row, rotation and translation, "
        "and say what is likely wrong with it and what to do: not a rigid motion, in metres, "
        "the built-in default. Given camera-frame captures of a sphere and their poses as "
        "well, it converts the sphere's centres with the matrix and with its inverse, and "
        "flags an inverted matrix. The status is 1 when anything is flagged.")
    check.add_argument("matrix", metavar="FILE", help="The matrix: a .npy, .txt or .json file.")
    check.add_argument("--captures", metavar="FOLDER",
                       help="Captures of a sphere as the capture library wrote them (camera "
                            "frame). Needs --poses and --radius.")
    check.add_argument("--poses", metavar="POSES.csv",
                       help="The arm's pose at each capture, as 'calibrate' reads them.")
    check.add_argument("--radius", type=float, metavar="MM",
                       help="The calibration sphere's radius in mm.")
    _add_tolerance(check)
    check.add_argument("--max-spread", type=float, default=DEFAULT_MAX_SPREAD_MM, metavar="MM",
                       help="How far the converted centres may scatter, as for 'verify' "
                            "(default %g)." % DEFAULT_MAX_SPREAD_MM)
    check.set_defaults(action=_check)

    verify = add_command(
        actions, "verify",
        "Report how far the sphere's centres scatter in converted captures.",
        "Fit the sphere in captures the module converted (robot-base frame) and report how "
        "far its centres scatter: with the right hand-eye matrix they coincide. Ends with "
        "PASS, or FAIL and the likely cause, against the limit --max-spread; the status is "
        "1 on FAIL. The table marks the worst capture.")
    verify.add_argument("captures", nargs="+", metavar="CAPTURE",
                        help="PCD files, or folders of them.")
    _add_sphere_options(verify)
    verify.add_argument("--max-spread", type=float, default=DEFAULT_MAX_SPREAD_MM, metavar="MM",
                        help=SPREAD_HELP)
    verify.add_argument("--png", metavar="FILE", help="Draw the centres and their spread here.")
    verify.add_argument("--html", metavar="PAGE",
                        help="Write a 3D view of the captures and the centre found in each "
                             "into this HTML page.")
    verify.set_defaults(action=_verify)

    calibrate = add_command(
        actions, "calibrate",
        "Solve the hand-eye matrix from camera-frame captures of a sphere.",
        "Solve the hand-eye matrix from camera-frame captures of a sphere and the arm's pose "
        "at each, and print it with its residual and conditioning. A result whose residual "
        "is over --max-residual cannot be right: it is refused with its likely cause (angles "
        "in radians, one wrong pose, poses out of order or of the wrong sign), nothing is "
        "written and the status is 1.")
    calibrate.add_argument("folder", metavar="FOLDER",
                           help="The captures as the capture library wrote them (camera frame).")
    calibrate.add_argument("poses", metavar="POSES.csv",
                           help="One row a capture: [name,] x, y, z, A, B, C (mm, degrees).")
    _add_sphere_options(calibrate)
    calibrate.add_argument("--max-residual", type=float, default=DEFAULT_MAX_RESIDUAL_MM,
                           metavar="MM",
                           help="The largest RMS distance in mm of the calibrated centres from "
                                "the sphere's for a result to be accepted (default %g, the "
                                "same as verify's limit on the spread)."
                                % DEFAULT_MAX_RESIDUAL_MM)
    calibrate.add_argument("-o", "--output", metavar="FILE",
                           help="Write the matrix here (a .npy, .txt or .json file).")
    calibrate.set_defaults(action=_calibrate)

    simulate = add_command(
        actions, "simulate",
        "Capture the virtual cell's sphere from a set of poses, with a poses file.",
        "Capture the sphere of the simulated device's virtual cell from a set of arm poses "
        "into FOLDER, and write the poses beside the captures as POSES.csv, as 'calibrate' "
        "reads them. The captures are in the camera frame, or with --matrix converted by "
        "camera_api with that hand-eye matrix (robot-base frame), for 'verify'. The cell's "
        "camera sits on the tool by a true matrix of its own.")
    simulate.add_argument("folder", metavar="FOLDER",
                          help="Where to write the captures (made if missing).")
    simulate.add_argument("--count", type=int, default=10, metavar="N",
                          help="How many poses the cell chooses (default 10).")
    simulate.add_argument("--poses", metavar="POSES.csv",
                          help="Capture from these poses instead of the cell's own choice.")
    simulate.add_argument("--matrix", metavar="FILE",
                          help="Convert the captures with this hand-eye matrix (a .npy, .txt "
                               "or .json file).")
    simulate.add_argument("--radius", type=float, default=50.0, metavar="MM",
                          help="The sphere's radius in mm (default 50).")
    simulate.add_argument("--seed", type=int, default=0, metavar="N",
                          help="Which poses the cell chooses (default 0).")
    simulate.set_defaults(action=_simulate)


def _add_sphere_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--radius", type=float, required=True, metavar="MM",
                        help="The calibration sphere's radius in mm.")
    _add_tolerance(parser)


def _add_tolerance(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--tolerance", type=float, default=DEFAULT_TOLERANCE_MM, metavar="MM",
                        help="How far from the sphere's surface a point may lie and still "
                             "count, in mm (default %g)." % DEFAULT_TOLERANCE_MM)


def _check(args: argparse.Namespace) -> str:
    from camera_api_tools import handeye

    try:
        H = handeye.load_matrix(args.matrix)
    except (OSError, handeye.HandEyeError) as exc:
        raise Failure(str(exc))
    on_captures = {}
    given = [args.captures is not None, args.poses is not None, args.radius is not None]
    if any(given):
        if not all(given):
            raise Failure("checking a matrix on captures needs --captures, --poses and "
                          "--radius, all three")
        try:
            names, poses = handeye.read_poses(args.poses, args.captures)
        except handeye.HandEyeError as exc:
            raise Failure(str(exc))
        on_captures = dict(poses=poses, clouds=_read_clouds(names), radius=args.radius,
                           names=[os.path.basename(n) for n in names],
                           tolerance=args.tolerance, max_spread=args.max_spread)
    try:
        report = handeye.check(H, default=_module_default(), **on_captures)
    except handeye.HandEyeError as exc:
        raise Failure(str(exc))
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
    clouds = _read_clouds(names)
    try:
        result = handeye.verify(clouds, args.radius, names=names,
                                tolerance=args.tolerance, max_spread=args.max_spread)
    except handeye.HandEyeError as exc:
        raise Failure(str(exc))
    text = str(result)
    if args.png:
        try:
            result.draw(args.png, target=args.max_spread)
        except (OSError, ValueError) as exc:
            raise Failure("cannot draw %s: %s" % (args.png, exc))
        text += "\npicture: " + os.path.abspath(args.png)
    if args.html:
        try:
            result.write_html(args.html, clouds)
        except (OSError, ValueError) as exc:
            raise Failure("cannot write %s: %s" % (args.html, exc))
        text += "\npage: " + os.path.abspath(args.html)
    if not result.passed:
        print(text)
        raise Failure("verification failed: spread %.3f mm, over the limit of %g mm "
                      "(--max-spread)" % (result.spread, result.max_spread))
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
                                       tolerance=args.tolerance,
                                       max_residual=args.max_residual)
        if args.output:
            handeye.save_matrix(result.hand_eye, args.output)
    except handeye.CalibrationRefused as exc:
        print("%s\nREFUSED: %s" % (exc.calibration, exc))
        raise Failure("calibration refused: residual %.3f mm rms, over the limit of %g mm "
                      "(--max-residual)%s" % (exc.calibration.residual, args.max_residual,
                                              "; nothing written" if args.output else ""))
    except (OSError, handeye.HandEyeError) as exc:
        raise Failure(str(exc))
    text = str(result)
    if args.output:
        text += "\nmatrix: " + args.output
    return text


def _simulate(args: argparse.Namespace) -> str:
    from camera_api_tools import handeye, simulated
    from camera_api_tools.simulated.virtual_cell import POSES_FILE

    if args.count < 2:
        raise Failure("--count must be at least 2, got %d" % args.count)
    try:
        poses = None if args.poses is None else [
            pose for _, pose in handeye.read_pose_rows(args.poses)]
        H = None if args.matrix is None else handeye.load_matrix(args.matrix)
    except (OSError, handeye.HandEyeError) as exc:
        raise Failure(str(exc))
    try:
        cell = simulated.cell(sphere_radius=args.radius)
    except (RuntimeError, ValueError) as exc:
        raise Failure("cannot make the virtual cell: %s" % exc)
    try:
        import camera_api

        camera = camera_api.camera()
        camera.set_config()
        if H is not None:
            camera.set_eye_hand_matrix(H)
        names, poses = cell.capture_sphere(args.folder, poses, count=args.count,
                                           camera=None if H is None else camera,
                                           seed=args.seed)
    except Exception as exc:
        raise Failure("the simulated capture failed: %s: %s" % (type(exc).__name__, exc))
    finally:
        cell.close()
    return "%s: %d captures of the sphere, %s; poses in %s" % (
        args.folder, len(names),
        "camera frame" if H is None else "robot-base frame, converted with " + args.matrix,
        os.path.join(args.folder, POSES_FILE))
