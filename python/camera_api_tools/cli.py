"""``camera-api``: run the ``camera_api`` extension module as the main program.

``camera-api run [--simulated]`` loads ``camera_api`` with ``__name__`` set to
``"__main__"``, which makes its load step run the start-up sequence: make a
camera, set up the device through the capture library
(``from sources import VarnoqShoot``), capture, and leave the module globals
``camera`` and ``points`` (an Open3D PointCloud in the robot-base frame, mm).
An extension module cannot be run with ``python -m``, hence this launcher.

``--simulated`` puts ``camera_api_tools/simulated`` first on ``sys.path`` so the
simulated device stands in for the capture library.

Prints one summary line to stdout and returns 0; on failure prints
``camera-api: error: <message>`` to stderr and returns 1. Usage errors exit
with argparse's status 2.
"""
import argparse
import functools
import importlib.util
import os
import sys

PROG = "camera-api"
MODULE = "camera_api"


class _Failure(Exception):
    """A failure to report in one line, without a traceback."""


def main(argv=None):
    _tolerate_any_console_encoding()
    args = _parser().parse_args(argv)
    try:
        print(_run(simulated=args.simulated))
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
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    run = commands.add_parser(
        "run", help="load camera_api as the main program so its start-up sequence runs")
    run.add_argument("--simulated", action="store_true",
                     help="use the simulated capture device instead of a real capture library")
    return parser


def _run(simulated):
    device = _import_capture_library(simulated)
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
        module = _load_as_main()
    finally:
        device.get_pcd_file = original
    return _summary(written[-1] if written else None, getattr(module, "points", None))


def _import_capture_library(simulated):
    if simulated:
        from camera_api_tools.simulated import PATH
        if PATH not in sys.path:
            sys.path.insert(0, PATH)
    try:
        from sources import VarnoqShoot
    except ImportError as exc:
        if simulated:
            raise _Failure("cannot import the simulated capture device: %s" % _describe(exc))
        raise _Failure("cannot import the capture library (from sources import VarnoqShoot): "
                       "%s; use --simulated to run with the simulated device" % _describe(exc))
    if simulated:
        found = os.path.dirname(os.path.dirname(os.path.abspath(VarnoqShoot.__file__)))
        if found != PATH:
            raise _Failure("a capture library was already imported from %s; "
                           "--simulated cannot replace it in this process" % found)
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


def _summary(name, cloud):
    import numpy as np

    if cloud is None or not hasattr(cloud, "points"):
        raise _Failure("%s start-up left no point cloud in 'points'" % MODULE)
    points = np.asarray(cloud.points)
    finite = points[np.isfinite(points).all(axis=1)]
    line = "%s: %d points, %d finite" % (
        name if name is not None else "(no file reported)", len(points), len(finite))
    if len(finite) == 0:
        return line + "; no finite points"
    low, high = finite.min(axis=0), finite.max(axis=0)
    return line + "; base frame mm: " + " ".join(
        "%s [%.1f, %.1f]" % (axis, low[i], high[i]) for i, axis in enumerate("xyz"))


def _describe(exc):
    """One line for an exception and its causes: "Type: message: Type: ..."."""
    parts = []
    while exc is not None and len(parts) < 5:
        text = " ".join(str(exc).split())
        parts.append("%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__)
        exc = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
    return ": ".join(parts)
