"""The camera-api launcher: run the camera_api extension module as the main
program, and draw pictures of point clouds.

"camera-api run [--simulated] [--out DIR] [--png FILE]" loads camera_api with
__name__ set to "__main__", which makes its load step run the start-up
sequence: make a camera, set up the device through the capture library
(from sources import VarnoqShoot), capture, and leave the module globals
camera and points (an Open3D PointCloud in the robot-base frame, mm). An
extension module cannot be run with "python -m", hence this launcher.

"--simulated" puts the simulated device in front of the capture library
(camera_api_tools.simulated.activate()); "--out DIR" has it write the capture
into DIR. "--png FILE" draws the converted cloud (camera_api_tools.picture),
as "camera-api show CAPTURE.pcd -o FILE" does for any PCD file.

Prints one summary line to stdout (the capture's absolute path, the number of
points and their bounds), and a line naming the picture when one is drawn, and
returns 0; on failure prints "camera-api: error: <what is wrong; what to do>"
to stderr and returns 1. Usage errors exit with argparse's status 2.
"""
import argparse
import contextlib
import functools
import importlib.util
import os
import sys

from camera_api_tools import picture
from camera_api_tools._commands import Failure, add_command, add_help, read_cloud

PROG = "camera-api"
MODULE = "camera_api"


def main(argv=None):
    _tolerate_any_console_encoding()
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "out", None) is not None and not args.simulated:
        parser.error("--out needs --simulated: a real capture library decides where it writes; "
                     "add --simulated, or leave --out out")
    try:
        print(args.action(args))
    except Failure as exc:
        print("%s: error: %s" % (PROG, exc), file=sys.stderr)
        return 1
    return 0


def _tolerate_any_console_encoding():
    """File names may hold characters that the console cannot show (a Windows
    console on a legacy code page, PYTHONIOENCODING): print those escaped
    rather than fail."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


# What each command's --help says, in whole sentences.
DESCRIPTION = (
    "Run the camera_api extension module as the main program, so that its start-up sequence "
    "makes one capture, or draw a picture of a point-cloud file. Run 'camera-api COMMAND --help' "
    "for a command's options.")
RUN_HELP = "Load camera_api as the main program, so that its start-up sequence makes one capture."
RUN_DESCRIPTION = (
    "Load camera_api as the main program: its start-up sequence makes a camera, initialises and "
    "configures the device, installs the start-up hand-eye matrix and captures to c:\\aaa.pcd "
    "with an all-zero arm pose. Prints the capture's absolute path, its number of points and "
    "their bounds in the robot-base frame (mm). Without --simulated it needs a capture library "
    "importable as 'from sources import VarnoqShoot'.")
SHOW_HELP = "Draw a PCD file's points as a PNG picture: a top view and a side view."
SHOW_DESCRIPTION = (
    "Draw the points of a PCD file as a PNG picture: a top view and a side view, in millimetres, "
    "in the cloud's own colours (or coloured by height where it has none). Prints the file's "
    "number of points and their bounds, and the picture's name.")


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=DESCRIPTION, add_help=False)
    add_help(parser)
    parser.add_argument("--version", action="version", version="%(prog)s " + _version(),
                        help="Print the installed version and exit.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    run = add_command(commands, "run", RUN_HELP, RUN_DESCRIPTION)
    run.add_argument("--simulated", action="store_true",
                     help="Capture with the simulated device instead of a real capture library.")
    run.add_argument("--out", metavar="DIR",
                     help="Write the simulated capture into this folder, made if missing "
                          "(default: the current folder). Needs --simulated.")
    run.add_argument("--png", metavar="FILE", help="Draw the converted cloud into this PNG file.")
    _add_drawing_options(run)
    run.set_defaults(action=_run)

    show = add_command(commands, "show", SHOW_HELP, SHOW_DESCRIPTION)
    show.add_argument("pcd", metavar="FILE.pcd", help="The PCD file to draw.")
    show.add_argument("-o", "--output", metavar="PNG",
                      help="The picture to write (default: FILE.pcd's name with .png in place of "
                           ".pcd, beside it).")
    _add_drawing_options(show)
    show.set_defaults(action=_show)

    from camera_api_tools.handeye import cli as hand_eye

    hand_eye.register(commands)
    return parser


def _add_drawing_options(parser):
    parser.add_argument("--size", type=_size, default=None, metavar="WxH",
                        help="The picture's size in pixels (default %dx%d)." % picture.DEFAULT_SIZE)
    parser.add_argument("--by-height", action="store_true",
                        help="Colour the points by Z even where the cloud has colours.")


def _size(text):
    width, x, height = text.lower().partition("x")
    try:
        size = int(width), int(height)
    except ValueError:
        size = None
    if not x or size is None or not all(16 <= v <= 10000 for v in size):
        raise argparse.ArgumentTypeError(
            "expected WIDTHxHEIGHT in pixels, each 16 to 10000, got %r" % text)
    return size


def _version():
    from importlib import metadata

    try:
        return metadata.version(MODULE)
    except metadata.PackageNotFoundError:
        return "(version unknown: the %s distribution is not installed)" % MODULE


def _run(args):
    device = _import_capture_library(args.simulated)
    written = []
    original = device.get_pcd_file

    @functools.wraps(original)
    def get_pcd_file(*args, **kwargs):
        name = original(*args, **kwargs)
        written.append(name)
        return name

    # The extension module binds this same module object, so it sees the wrapper.
    device.get_pcd_file = get_pcd_file
    try:
        with _capture_folder(args.out):
            module = _load_as_main()
    finally:
        device.get_pcd_file = original
    cloud = getattr(module, "points", None)
    if cloud is None or not hasattr(cloud, "points"):
        raise Failure("%s start-up left no point cloud in 'points': the installed %s is not "
                      "this launcher's; reinstall it from the checkout (pip install .)"
                      % (MODULE, MODULE))
    name = os.path.abspath(os.fsdecode(written[-1])) if written else "(no file reported)"
    return _report(name, cloud, args.png, args, title=name)


def _show(args):
    if os.path.isdir(args.pcd):
        raise Failure("%s is a folder, not a point-cloud file; give the name of a .pcd file "
                      "in it" % args.pcd)
    if not os.path.isfile(args.pcd):
        raise Failure("%s: no such file; give the name of an existing .pcd file" % args.pcd)
    cloud = read_cloud(args.pcd, "; is it a PCD file with points in it?")
    if len(cloud.points) == 0:
        raise Failure("%s: Open3D read no points from it; is it a PCD file with points in it?"
                      % args.pcd)
    output = args.output or os.path.splitext(args.pcd)[0] + ".png"
    return _report(os.path.abspath(args.pcd), cloud, output, args, title=args.pcd)


def _report(name, cloud, png, args, title):
    """The summary line of a cloud, and the picture's line when one is drawn
    (`title` names the cloud in the picture)."""
    import numpy as np

    points = np.asarray(cloud.points)
    line = "%s: %s" % (name, picture.summary(points))
    if png is None:
        return line
    try:
        picture.render(points, np.asarray(cloud.colors) if cloud.has_colors() else None, png,
                       size=args.size or picture.DEFAULT_SIZE, by_height=args.by_height,
                       name=title)
    except (OSError, ValueError) as exc:
        raise Failure("cannot draw %s: %s; give a .png file name in a folder that exists and "
                      "may be written" % (png, _describe(exc)))
    return line + "\npicture: " + os.path.abspath(png)


@contextlib.contextmanager
def _capture_folder(out):
    """Points the simulated device's drive paths into `out` for the run."""
    if out is None:
        yield
        return
    folder = os.path.abspath(out)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise Failure("cannot make the capture folder %s: %s; give --out a folder that may be "
                      "made or written" % (out, _describe(exc)))
    saved = os.environ.get("CAMERA_API_SIM_DIR")
    os.environ["CAMERA_API_SIM_DIR"] = folder
    try:
        yield
    finally:
        if saved is None:
            del os.environ["CAMERA_API_SIM_DIR"]
        else:
            os.environ["CAMERA_API_SIM_DIR"] = saved


def _import_capture_library(simulated):
    if simulated:
        from camera_api_tools import simulated as simulator

        try:
            simulator.activate()
        except RuntimeError as exc:
            raise Failure("--simulated cannot replace the capture library: %s" % exc)
    try:
        from sources import VarnoqShoot
    except ImportError as exc:
        if simulated:
            raise Failure("cannot import the simulated capture device: %s; reinstall "
                          "camera_api, which brings it" % _describe(exc))
        raise Failure("cannot import the capture library (from sources import VarnoqShoot): "
                      "%s; install the capture library where this Python finds it, or use "
                      "--simulated to run with the simulated device" % _describe(exc))
    return VarnoqShoot


def _load_as_main():
    """Create camera_api, rename it "__main__" and execute it (runs start-up)."""
    try:
        spec = importlib.util.find_spec(MODULE)
        if spec is None:
            raise ImportError("No module named %r" % MODULE)
        module = importlib.util.module_from_spec(spec)
    except Exception as exc:
        raise Failure("cannot import %s: %s; install it into this Python (pip install . from "
                      "the checkout)" % (MODULE, _describe(exc)))
    module.__name__ = "__main__"  # the load step's guard compares this
    previous = sys.modules.get(MODULE)
    sys.modules[MODULE] = module
    try:
        spec.loader.exec_module(module)
    except Exception as exc:
        if previous is None:
            del sys.modules[MODULE]
        else:
            sys.modules[MODULE] = previous
        raise Failure("%s start-up failed (the README's table \"Errors and what they mean\" "
                      "says what to do): %s" % (MODULE, _describe(exc)))
    return module


def _describe(exc):
    """One line for an exception and its causes: "Type: message: Type: ..."."""
    parts = []
    while exc is not None and len(parts) < 5:
        text = " ".join(str(exc).split())
        parts.append("%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__)
        exc = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
    return ": ".join(parts)
