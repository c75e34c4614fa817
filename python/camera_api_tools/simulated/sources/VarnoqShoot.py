"""Simulated structured-light 3D camera with the capture library's interface.

Calls, in the order a real device needs them::

    init_device()            # open the device; calling it again is harmless
    set_config()             # apply the capture configuration
    name = get_pcd_file(path)  # capture, write a binary PCD, return its name

A capture before both ``init_device()`` and ``set_config()`` have been called
raises ``RuntimeError`` naming the missing call(s). There is one device per
process; its state is module-level.

The capture
    An organised grid of ``width x height`` points in row-major order (point
    index = row * width + col), in camera coordinates in millimetres: x to the
    right, y down, z along the optical axis. Pixels are seen through a pinhole
    model whose focal length is 0.9 * width pixels, so the field of view does
    not depend on the grid size. The scene is a slightly tilted table about
    800 mm away with a box and a sphere on it. Points that the camera does not
    see are NaN in x, y and z alike: off the table, outside the working range
    (300-1000 mm), in the projector's shadow (the projector sits 80 mm to the
    right of the camera), at grazing angles, and a few random dropouts. Depth
    carries small seeded noise (0.2 mm at 800 mm, growing with z squared).
    Every point has a colour, float RGB in [0, 1] (by object, shaded by the
    viewing angle; black where NaN). The file is a binary PCD of float32 x, y,
    z and packed 8-bit RGB, keeping the NaN points, so it holds exactly
    ``width * height`` points in grid order: byte for byte what Open3D's
    writer gives for that cloud (binary, uncompressed), written through
    Python's own file functions under the name given, whatever its
    characters. A name that cannot be written raises ``OSError`` naming it;
    no name is returned that was not written.

Where the file goes
    ``path`` is a str or os.PathLike and must end in ``.pcd`` (the device
    writes PCD files only; any other name raises ``ValueError``). A Windows drive
    path such as ``"c:\\aaa.pcd"`` (drive letter, colon, backslash) is written
    by its base name (what follows the last backslash or slash) into
    ``CAMERA_API_SIM_DIR``, or into the current folder when that is unset, and
    that name is returned (``"aaa.pcd"`` for the current folder): on a machine
    that is not Windows any drive path, on Windows a path in a drive's root
    folder, where a standard user may not create files. All other paths are
    used as given (relative to the current folder when relative).

Environment variables, read at each capture (empty means unset)
    CAMERA_API_SIM_WIDTH   grid width in points, integer > 0 (default 640)
    CAMERA_API_SIM_HEIGHT  grid height in points, integer > 0 (default 480)
    CAMERA_API_SIM_SEED    noise and dropout seed, integer >= 0 (default 0);
                           the same seed and grid give byte-identical files
    CAMERA_API_SIM_DIR     existing folder for the Windows drive paths above
                           (default: the current folder)

    A bad value raises ``ValueError`` naming the variable.

The virtual cell
    ``camera_api_tools.simulated.cell()`` sets :data:`cell` to an object that
    puts another scene in the robot-base frame and moves the camera with an
    arm; captures then render that scene from the camera pose it gives, with
    the same grid, noise, dropouts and projector shadow. With ``cell`` None
    (the default) the capture is the fixed scene above, unchanged.
"""
import errno
import os
import re
from collections import namedtuple

import numpy as np

_initialised = False
_configured = False

_WORKING_RANGE_MM = (300.0, 1000.0)
_PROJECTOR_MM = np.array([80.0, 0.0, 0.0])  # camera frame
_MIN_COS_VIEW = 0.12  # steeper than ~83 deg from the view ray gives no fringe
_DROPOUT_RATE = 0.003
_DRIVE_PATH = re.compile(r"^[A-Za-z]:\\")
_DRIVE_ROOT_PATH = re.compile(r"^[A-Za-z]:[\\/][^\\/]+$")
_WINDOWS = os.name == "nt"

# Scene, in a table frame T: z up out of the table top (towards the camera),
# table top at z = 0. Camera-frame point = _TABLE_ORIGIN + _TABLE_AXES @ T-point.
_TABLE_HALF_MM = (420.0, 300.0)
_BOX_MM = (np.array([-220.0, -60.0, 0.0]), np.array([-60.0, 100.0, 120.0]))
_SPHERE_CENTRE_MM = np.array([150.0, -40.0, 80.0])
_SPHERE_RADIUS_MM = 80.0
# The renderer's scene: a table top of half sizes `table_half` at z = 0 of its
# frame, an axis-aligned box (`box`: lowest and highest corner) and a sphere,
# all in that frame, mm.
Scene = namedtuple("Scene", "table_half box sphere_centre sphere_radius")
_SCENE = Scene(_TABLE_HALF_MM, _BOX_MM, _SPHERE_CENTRE_MM, _SPHERE_RADIUS_MM)
_COLOURS = np.array([
    [0.0, 0.0, 0.0],     # nothing seen
    [0.55, 0.47, 0.36],  # table
    [0.85, 0.35, 0.15],  # box
    [0.20, 0.45, 0.85],  # sphere
])


def _table_frame():
    """Axes (columns, camera frame) and origin of the table frame."""
    tilt_x, tilt_y = np.radians(15.0), np.radians(4.0)
    up = np.array([np.sin(tilt_y), -np.sin(tilt_x), -np.cos(tilt_x) * np.cos(tilt_y)])
    up /= np.linalg.norm(up)
    ex = np.array([1.0, 0.0, 0.0]) - up[0] * up
    ex /= np.linalg.norm(ex)
    axes = np.column_stack([ex, np.cross(up, ex), up])
    return axes, np.array([0.0, 0.0, 800.0])


_TABLE_AXES, _TABLE_ORIGIN = _table_frame()

#: The virtual cell in use, or None for the fixed scene. Its method
#: ``view(seed)`` gives (noise seed, scene, axes, origin) for the next capture:
#: camera-frame point = origin + axes @ scene-frame point.
cell = None


def init_device():
    """Open the simulated device. Calling it again keeps the configuration."""
    global _initialised
    _initialised = True


def set_config():
    """Apply the capture configuration (the settings are read at capture)."""
    global _configured
    _configured = True


def get_pcd_file(path):
    """Capture one frame, write it as a binary PCD and return the file's name."""
    missing = [call for call, done in (("init_device()", _initialised),
                                       ("set_config()", _configured)) if not done]
    if missing:
        raise RuntimeError("get_pcd_file: capture before %s %s called; call %s first"
                           % (" and ".join(missing), "was" if len(missing) == 1 else "were",
                              "it" if len(missing) == 1 else "them"))
    width = _env_int("CAMERA_API_SIM_WIDTH", 640, minimum=1)
    height = _env_int("CAMERA_API_SIM_HEIGHT", 480, minimum=1)
    seed = _env_int("CAMERA_API_SIM_SEED", 0, minimum=0)
    name = _output_name(path)
    _check_writable(name)

    if cell is None:
        points, colours = _capture(width, height, seed)
    else:
        points, colours = _capture(width, height, *cell.view(seed))
    data = pcd_bytes(points, colours)
    try:
        with open(name, "wb") as f:
            f.write(data)
    except OSError as exc:
        raise type(exc)(exc.errno, "get_pcd_file: cannot write the capture: %s"
                        % (exc.strerror or exc), name) from exc
    return name


# What Open3D's PCD writer puts before the points of a cloud with colours.
_PCD_HEADER = ("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z rgb\n"
               "SIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH %d\nHEIGHT 1\n"
               "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA binary\n")


def pcd_bytes(points, colours):
    """The binary PCD of (N, 3) points and colours in [0, 1], as Open3D's
    writer lays it out: an unorganised header, then per point float32 x, y, z
    and the colour packed as 0x00RRGGBB (each channel rounded, halves up)
    read as a float32, little-endian."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    channels = np.floor(np.clip(np.asarray(colours, dtype=np.float64).reshape(-1, 3), 0.0, 1.0)
                        * 255.0 + 0.5).astype("<u4")
    body = np.empty((len(points), 4), dtype="<u4")
    body[:, :3] = points.astype("<f4").view("<u4")
    body[:, 3] = (channels[:, 0] << 16) | (channels[:, 1] << 8) | channels[:, 2]
    return (_PCD_HEADER % (len(points), len(points))).encode("ascii") + body.tobytes()


def _check_writable(name):
    """Refuses a name in no folder, or one that is a folder, with advice
    that says which (open() says less, and on Windows calls a folder a
    permission error)."""
    folder = os.path.dirname(name) or os.curdir
    if not os.path.isdir(folder):
        kind, number = ((NotADirectoryError, errno.ENOTDIR) if os.path.exists(folder)
                        else (FileNotFoundError, errno.ENOENT))
        raise kind(number, "get_pcd_file: no folder %r to write the capture into; make it, or "
                   "give a name in a folder that exists" % folder, name)
    if os.path.isdir(name):
        raise IsADirectoryError(errno.EISDIR, "get_pcd_file: the name is a folder; give a file "
                                "name in it, ending in .pcd", name)


def _env_int(variable, default, minimum):
    raw = os.environ.get(variable, "").strip()
    if not raw:
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ValueError("%s must be an integer, got %r" % (variable, raw)) from None
    if value < minimum:
        raise ValueError("%s must be >= %d, got %d" % (variable, minimum, value))
    return value


def _output_name(path):
    name = os.fsdecode(os.fspath(path))
    if not name.lower().endswith(".pcd"):
        raise ValueError("get_pcd_file: %r does not end in .pcd: the simulated device writes "
                         "PCD files only; give a name ending in .pcd" % name)
    if not (_DRIVE_ROOT_PATH if _WINDOWS else _DRIVE_PATH).match(name):
        return name
    base = re.split(r"[\\/]", name)[-1]
    folder = os.environ.get("CAMERA_API_SIM_DIR", "")
    if not folder:
        return base
    if not os.path.isdir(folder):
        raise ValueError("CAMERA_API_SIM_DIR is not an existing folder: %r; make the folder, "
                         "or unset the variable to write into the current folder" % folder)
    return os.path.join(folder, base)


def _capture(width, height, seed, scene=_SCENE, axes=_TABLE_AXES, origin=_TABLE_ORIGIN):
    """Camera-frame points (N, 3) in mm, NaN where unseen, and colours (N, 3).

    `scene` is seen from a camera placed so that camera-frame point = `origin`
    + `axes` @ scene-frame point (`axes` a rotation); `seed` is anything
    numpy's default_rng takes.
    """
    focal = 0.9 * width
    rows, cols = np.mgrid[0:height, 0:width]
    rays = np.column_stack([
        (cols.ravel() - (width - 1) / 2.0) / focal,
        (rows.ravel() - (height - 1) / 2.0) / focal,
        np.ones(width * height),
    ])  # z = 1, so a ray parameter is a depth in mm

    # Work in the table frame: row vectors, so v @ axes is axes.T @ v.
    camera_t = -origin @ axes
    depth, normals_t, label = _cast(camera_t, rays @ axes, scene)
    hit = np.isfinite(depth)
    depth[~hit] = 0.0
    surface_t = camera_t + depth[:, None] * (rays @ axes)

    projector_t = (_PROJECTOR_MM - origin) @ axes
    blocked, _, _ = _cast(projector_t, surface_t - projector_t, scene)
    lit = ~(blocked < 1.0 - 1e-4)  # something lies between projector and surface

    view = rays / np.linalg.norm(rays, axis=1, keepdims=True)
    cos_view = np.abs(np.einsum("ij,ij->i", normals_t @ axes.T, view))

    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(depth.shape) * 0.2 * (depth / 800.0) ** 2
    dropout = rng.random(depth.shape) < _DROPOUT_RATE

    depth = depth + noise
    seen = (hit & lit & ~dropout & (cos_view >= _MIN_COS_VIEW)
            & (depth >= _WORKING_RANGE_MM[0]) & (depth <= _WORKING_RANGE_MM[1]))
    points = rays * np.where(seen, depth, np.nan)[:, None]
    shade = np.where(seen, 0.3 + 0.7 * cos_view, 0.0)
    colours = np.clip(_COLOURS[np.where(seen, label, 0)] * shade[:, None], 0.0, 1.0)
    return points, colours


def _cast(origin, dirs, scene):
    """Nearest hit of rays origin + t * dirs (t > 0) with the scene, in its frame.

    Returns t (inf where nothing is hit), the surface normal (table frame) and a
    label indexing _COLOURS.
    """
    n = len(dirs)
    best = np.full(n, np.inf)
    normals = np.zeros((n, 3))
    label = np.zeros(n, dtype=np.int64)

    def keep(t, normal, which):
        closer = (t > 1e-9) & (t < best)
        best[closer] = t[closer]
        normals[closer] = normal[closer] if normal.ndim == 2 else normal
        label[closer] = which

    with np.errstate(divide="ignore", invalid="ignore"):
        # Table top, hit from above only, within its edges.
        t = np.where(dirs[:, 2] < 0, -origin[2] / dirs[:, 2], np.inf)
        on = origin[:2] + t[:, None] * dirs[:, :2]
        t[np.any(np.abs(on) > scene.table_half, axis=1)] = np.inf
        keep(t, np.array([0.0, 0.0, 1.0]), 1)

        # Box: slab method; the entry face is the axis whose slab is entered last.
        t_lo, t_hi = (scene.box[0] - origin) / dirs, (scene.box[1] - origin) / dirs
        near, far = np.fmin(t_lo, t_hi), np.fmax(t_lo, t_hi)
        t_in, t_out = near.max(axis=1), far.min(axis=1)
        t = np.where((t_in <= t_out) & (t_in > 0), t_in, np.inf)
        axis = near.argmax(axis=1)
        face = np.zeros((n, 3))
        face[np.arange(n), axis] = -np.sign(dirs[np.arange(n), axis])
        keep(t, face, 2)

        # Sphere: nearer root of |origin + t dirs - centre|^2 = r^2.
        offset = origin - scene.sphere_centre
        a = np.einsum("ij,ij->i", dirs, dirs)
        b = dirs @ offset
        disc = b * b - a * (offset @ offset - scene.sphere_radius ** 2)
        t = np.where(disc >= 0, (-b - np.sqrt(disc)) / a, np.inf)
        at = origin + t[:, None] * dirs
        keep(t, (at - scene.sphere_centre) / scene.sphere_radius, 3)
    return best, normals, label
