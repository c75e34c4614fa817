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
as "camera-api show CAPTURE.pcd -o FILE" does for any PCD file. "--html PAGE"
writes a 3D view of it to open in a browser (camera_api_tools.view), with the
robot base, the tool at the run's pose and the camera at the camera's
hand-eye matrix as axes; "camera-api show CAPTURE.pcd --html PAGE" does the
same for any PCD file, the tool and camera frames where --pose and --hand-eye
give them.

Prints one summary line to stdout (the capture's absolute path, the number of
points and their bounds), and a line naming the picture or the page when one
is drawn, and returns 0; on failure prints "camera-api: error: <what is wrong; what to do>"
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
    if args.command == "show" and args.html is None and (args.pose or args.hand_eye):
        parser.error("--pose and --hand-eye place frames in the 3D view: add --html PAGE")
    if args.command == "show" and args.hand_eye and not args.pose:
        parser.error("--hand-eye needs --pose: the camera frame sits at T(pose) · H")
    try:
        with _open3d_quiet():
            print(args.action(args))
    except Failure as exc:
        print("%s: error: %s" % (PROG, exc), file=sys.stderr)
        return 1
    return 0


@contextlib.contextmanager
def _open3d_quiet():
    """Open3D's console output silenced while a command runs: the command
    says what went wrong itself, and a warning in Open3D's words (and ANSI
    colours) would only be noise beside it. The level is Open3D's, for the
    whole process; a caller's own is put back after."""
    import open3d as o3d

    utility = o3d.utility
    level = utility.get_verbosity_level()
    utility.set_verbosity_level(utility.VerbosityLevel.Error)
    try:
        yield
    finally:
        utility.set_verbosity_level(level)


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
    "The camera_api tools: 'run' runs the camera_api extension module as the main program, so "
    "that its start-up sequence makes one capture; 'show' draws a picture of a point-cloud "
    "file; 'hand-eye' checks a hand-eye matrix, verifies it on captures of a sphere, "
    "calibrates one, or makes such captures on the simulated device. Run "
    "'camera-api COMMAND --help' for a command's options.")
RUN_HELP = "Load camera_api as the main program, so that its start-up sequence makes one capture."
RUN_DESCRIPTION = (
    "Load camera_api as the main program: its start-up sequence makes a camera, initialises and "
    "configures the device, installs the start-up hand-eye matrix and captures to c:\\aaa.pcd "
    "with an all-zero arm pose. Prints the capture's absolute path, its number of points and "
    "their bounds in the robot-base frame (mm). Without --simulated it needs a capture library "
    "importable as 'from sources import VarnoqShoot'.")
SHOW_HELP = ("Draw a PCD file's points as a PNG picture (a top view and a side view), or as a "
             "3D view in an HTML page.")
SHOW_DESCRIPTION = (
    "Draw the points of a PCD file as a PNG picture: a top view and a side view, in millimetres, "
    "in the cloud's own colours (or coloured by height where it has none). With --html, write "
    "a 3D view instead (or as well, with -o): one HTML page that opens in a browser with no "
    "network, where the points can be turned, zoomed and hovered for their coordinates; it "
    "shows the robot-base frame, and the tool and camera frames where --pose and --hand-eye "
    "give them. Prints the file's number of points and their bounds, and the name of what it "
    "wrote.")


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
    run.add_argument("--html", metavar="PAGE",
                     help="Write a 3D view of the converted cloud into this HTML page, with the "
                          "base, the tool at the run's pose and the camera as axes.")
    _add_drawing_options(run)
    run.set_defaults(action=_run)

    show = add_command(commands, "show", SHOW_HELP, SHOW_DESCRIPTION)
    show.add_argument("pcd", metavar="FILE.pcd", help="The PCD file to draw.")
    show.add_argument("-o", "--output", metavar="PNG",
                      help="The picture to write (default: FILE.pcd's name with .png in place of "
                           ".pcd, beside it, unless --html is given).")
    show.add_argument("--html", metavar="PAGE",
                      help="Write a 3D view into this HTML page (no PNG unless -o names one).")
    show.add_argument("--pose", nargs=6, type=float, metavar=("X", "Y", "Z", "A", "B", "C"),
                      help="The arm's pose at the capture (mm, degrees): the page shows the "
                           "tool frame there. Needs --html.")
    show.add_argument("--hand-eye", metavar="FILE",
                      help="The hand-eye matrix (camera to tool, mm; a .npy, .txt or .json "
                           "file): the page shows the camera frame at T(pose) · H. Needs --html "
                           "and --pose.")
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
    # The start-up sequence captures at the all-zero pose, with the camera's
    # hand-eye matrix as the start-up sequence installed it.
    frames = dict(pose=[0.0] * 6, hand_eye=getattr(getattr(module, "camera", None),
                                                  "eye_hand_matrix", None))
    return _report(name, cloud, args.png, args, title=name, frames=frames)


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
    frames = dict(pose=args.pose, hand_eye=None)
    if args.hand_eye is not None:
        from camera_api_tools import handeye

        from camera_api_tools import view

        try:
            frames["hand_eye"] = handeye.load_matrix(args.hand_eye)
            view.frames_of(**frames)
        except (OSError, ValueError) as exc:  # HandEyeError is a ValueError
            raise Failure("--hand-eye %s: %s; give the 4x4 matrix in a .npy, .txt or .json "
                          "file" % (args.hand_eye, exc))
    output = args.output
    if output is None and args.html is None:
        output = os.path.splitext(args.pcd)[0] + ".png"
    return _report(os.path.abspath(args.pcd), cloud, output, args, title=args.pcd, frames=frames)


def _report(name, cloud, png, args, title, frames):
    """The summary line of a cloud, and the picture's and the page's lines
    when they are drawn (`title` names the cloud in them; `frames` gives the
    page's pose and hand_eye)."""
    import numpy as np

    points = np.asarray(cloud.points)
    lines = ["%s: %s" % (name, picture.summary(points))]
    if png is not None:
        try:
            picture.render(points, np.asarray(cloud.colors) if cloud.has_colors() else None, png,
                           size=args.size or picture.DEFAULT_SIZE, by_height=args.by_height,
                           name=title)
        except (OSError, ValueError) as exc:
            raise Failure("cannot draw %s: %s; give a .png file name in a folder that exists "
                          "and may be written" % (png, _describe(exc)))
        lines.append("picture: " + os.path.abspath(png))
    if args.html is not None:
        lines.append(_write_page(args.html, cloud, title=title, by_height=args.by_height,
                                 **frames))
    return "\n".join(lines)


def _write_page(page, clouds, **options):
    """Writes the 3D view (camera_api_tools.view.write_html) and gives its
    "page: ..." line."""
    from camera_api_tools import view

    try:
        view.write_html(page, clouds, **options)
    except (OSError, ValueError) as exc:
        raise Failure("cannot write %s: %s; give an .html file name in a folder that exists "
                      "and may be written" % (page, _describe(exc)))
    return "page: " + os.path.abspath(page)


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
        raise Failure("%s start-up failed (the README's table \"Errors\" "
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
