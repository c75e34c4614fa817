"""``camera-api``: run the ``camera_api`` extension module as the main program,
and draw pictures of point clouds.

``camera-api run [--simulated] [--out DIR] [--png FILE]`` loads ``camera_api``
with ``__name__`` set to ``"__main__"``, which makes its load step run the
start-up sequence: make a camera, set up the device through the capture
library (``from sources import VarnoqShoot``), capture, and leave the module
globals ``camera`` and ``points`` (an Open3D PointCloud in the robot-base
frame, mm). An extension module cannot be run with ``python -m``, hence this
launcher.

``--simulated`` puts the simulated device in front of the capture library
(``camera_api_tools.simulated.activate()``); ``--out DIR`` has it write the
capture into DIR. ``--png FILE`` draws the converted cloud
(``camera_api_tools.picture``), as ``camera-api show CAPTURE.pcd -o FILE``
does for any PCD file.

Prints one summary line to stdout (the capture's absolute path, the number of
points and their bounds), and a line naming the picture when one is drawn, and
returns 0; on failure prints ``camera-api: error: <message>`` to stderr and
returns 1. Usage errors exit with argparse's status 2.
"""
import argparse
import contextlib
import functools
import importlib.util
import os
import sys

from camera_api_tools import picture

PROG = "camera-api"
MODULE = "camera_api"


class _Failure(Exception):
    """A failure to report in one line, without a traceback."""


def main(argv=None):
    _tolerate_any_console_encoding()
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "out", None) is not None and not args.simulated:
        parser.error("--out needs --simulated: a real capture library decides where it writes")
    try:
        print(args.action(args))
    except _Failure as exc:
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


def _parser():
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + _version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    drawing = argparse.ArgumentParser(add_help=False)
    drawing.add_argument("--size", type=_size, default=None, metavar="WxH",
                         help="picture size in pixels (default %dx%d)" % picture.DEFAULT_SIZE)
    drawing.add_argument("--by-height", action="store_true",
                         help="colour the points by Z even where the cloud has colours")

    run = commands.add_parser(
        "run", parents=[drawing],
        help="load camera_api as the main program so its start-up sequence runs")
    run.add_argument("--simulated", action="store_true",
                     help="use the simulated capture device instead of a real capture library")
    run.add_argument("--out", metavar="DIR",
                     help="folder for the simulated capture (made if missing; default: the "
                          "current folder)")
    run.add_argument("--png", metavar="FILE", help="draw the converted cloud into this PNG file")
    run.set_defaults(action=_run)

    show = commands.add_parser(
        "show", parents=[drawing],
        help="draw a PCD file's cloud (robot-base frame, mm): top and side view as a PNG")
    show.add_argument("pcd", metavar="FILE.pcd")
    show.add_argument("-o", "--output", metavar="PNG",
                      help="the picture to write (default: FILE with .png in place of .pcd)")
    show.set_defaults(action=_show)

    from camera_api_tools.handeye import cli as hand_eye

    hand_eye.register(commands)
    return parser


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
        raise _Failure("%s start-up left no point cloud in 'points'" % MODULE)
    name = os.path.abspath(os.fsdecode(written[-1])) if written else "(no file reported)"
    return _report(name, cloud, args.png, args, title=name)


def _show(args):
    import open3d as o3d

    if not os.path.isfile(args.pcd):
        raise _Failure("%s: no such file" % args.pcd)
    cloud = o3d.io.read_point_cloud(args.pcd)
    if len(cloud.points) == 0:
        raise _Failure("%s: Open3D read no points from it" % args.pcd)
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
        raise _Failure("cannot draw %s: %s" % (png, _describe(exc)))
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
        raise _Failure("cannot make the capture folder %s: %s" % (out, _describe(exc)))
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
            raise _Failure("--simulated cannot replace the capture library: %s" % exc)
    try:
        from sources import VarnoqShoot
    except ImportError as exc:
        if simulated:
            raise _Failure("cannot import the simulated capture device: %s" % _describe(exc))
        raise _Failure("cannot import the capture library (from sources import VarnoqShoot): "
                       "%s; use --simulated to run with the simulated device" % _describe(exc))
    return VarnoqShoot


def _load_as_main():
    """Create camera_api, rename it "__main__" and execute it (runs start-up)."""
    try:
        spec = importlib.util.find_spec(MODULE)
        if spec is None:
            raise ImportError("No module named %r" % MODULE)
        module = importlib.util.module_from_spec(spec)
    except Exception as exc:
        raise _Failure("cannot import %s: %s" % (MODULE, _describe(exc)))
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
        raise _Failure("%s start-up failed: %s" % (MODULE, _describe(exc)))
    return module


def _describe(exc):
    """One line for an exception and its causes: "Type: message: Type: ..."."""
    parts = []
    while exc is not None and len(parts) < 5:
        text = " ".join(str(exc).split())
        parts.append("%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__)
        exc = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
    return ": ".join(parts)
