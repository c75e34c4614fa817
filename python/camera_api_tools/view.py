"""A 3D view of point clouds in the robot-base frame: one HTML page to open in
a browser, made with plotly.

The page holds everything it needs, plotly.js included, and fetches nothing:
it opens from a file with no network. It shows the clouds in their own
colours (or coloured by Z), the robot-base frame and, where they are known,
the tool and camera frames as axes (X red, Y green, Z blue), and the sphere
centres of a hand-eye verification. Drag to rotate, scroll to zoom, hover a
point for its coordinates (mm); a click on a name in the legend hides or
shows that part.

A browser draws a few hundred thousand points smoothly: a larger cloud is
thinned to `MAX_POINTS` (all clouds of a page together), by a draw with a
fixed seed, so the same files give the same page. The page's title says so.
Where no browser is at hand, camera_api_tools.picture draws a PNG.
"""
from __future__ import annotations

import base64
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

#: At most this many points go on a page; more are thinned to it.
MAX_POINTS = 200_000
# The seed of the thinning draw: the same clouds give the same page.
_SEED = 0
_AXIS_COLOURS = (("X", "#d62728"), ("Y", "#2ca02c"), ("Z", "#1f77b4"))
_HOVER = "x %{x:.1f} mm<br>y %{y:.1f} mm<br>z %{z:.1f} mm"

Cloud = Any  # an Open3D PointCloud or an (N, 3) array of points, mm


def frames_of(pose: Optional[Sequence[float]] = None,
              hand_eye: Optional[ArrayLike] = None) -> List[Tuple[str, NDArray[np.float64]]]:
    """The frames to draw as (name, 4x4 frame-to-base transform): the robot
    base always; the tool at T(pose) when the arm's `pose` [x, y, z, A, B, C]
    (mm, degrees) is known; the camera at T(pose) · H when the `hand_eye`
    matrix H (camera to tool, mm) is known too."""
    from camera_api_tools.handeye import pose_matrix

    frames = [("robot base", np.eye(4))]
    if hand_eye is not None and pose is None:
        raise ValueError("the camera frame needs the arm's pose as well as the hand-eye "
                         "matrix: it sits at T(pose) · H")
    if pose is not None:
        tool = pose_matrix(list(pose))
        frames.append(("tool", tool))
        if hand_eye is not None:
            H = np.asarray(hand_eye, dtype=float)
            if H.shape != (4, 4) or not np.isfinite(H).all():
                raise ValueError("the hand-eye matrix must be a finite 4x4 array, got shape %s"
                                 % (H.shape,))
            frames.append(("camera", tool @ H))
    return frames


def thin(counts: Sequence[int], limit: int = MAX_POINTS) -> List[NDArray[np.intp]]:
    """The indices kept of clouds of `counts` points so that at most `limit`
    remain in all: every point when they fit, else each cloud's share of
    `limit`, drawn without repeats by a generator of a fixed seed, in the
    clouds' own order."""
    total = int(sum(counts))
    if total <= limit:
        return [np.arange(n) for n in counts]
    rng = np.random.default_rng(_SEED)
    shares = np.floor(np.asarray(counts, dtype=float) * limit / total).astype(int)
    return [np.sort(rng.choice(n, size=k, replace=False)) for n, k in zip(counts, shares)]


def figure(clouds: Union[Cloud, Sequence[Cloud]], *, names: Optional[Sequence[str]] = None,
           colours: Optional[ArrayLike] = None, by_height: bool = False,
           pose: Optional[Sequence[float]] = None, hand_eye: Optional[ArrayLike] = None,
           centres: Optional[Mapping[str, ArrayLike]] = None, title: Optional[str] = None,
           max_points: int = MAX_POINTS) -> Dict[str, Any]:
    """The figure that `write_html` writes, as plotly's JSON (a dict of
    "data", the traces, and "layout"); its arguments are those of
    `write_html`."""
    import plotly.graph_objects as go

    from camera_api_tools import picture

    listed = _as_list(clouds)
    if not listed:
        raise ValueError("no clouds to show")
    labels = list(names) if names is not None else (
        ["points"] if len(listed) == 1 else ["capture %d" % (i + 1) for i in range(len(listed))])
    if len(labels) != len(listed):
        raise ValueError("%d names for %d clouds" % (len(labels), len(listed)))
    if colours is not None and len(listed) != 1:
        raise ValueError("colours go with a single cloud of points; Open3D clouds carry their own")
    if not max_points >= 1:
        raise ValueError("max_points must be at least 1, got %r" % (max_points,))
    shown = [_finite(cloud, colours) for cloud in listed]
    kept = thin([len(p) for p, _ in shown], max_points)
    every = np.concatenate([p for p, _ in shown]) if shown else np.empty((0, 3))
    heights = (every[:, 2].min(), every[:, 2].max()) if len(every) else (0.0, 1.0)

    # The clouds' traces as plotly's JSON: the objects would check every
    # point's colour, seconds for a capture. Coordinates go as float32, as
    # PCD files hold them, in plotly.js's typed arrays: a quarter of the size.
    traces: List[Any] = []
    for number, (label, (points, rgb), keep) in enumerate(zip(labels, shown, kept)):
        points = points[keep]
        if rgb is not None and not by_height:
            marker: dict = dict(color=_hex(rgb[keep]))
        else:
            marker = dict(color=_typed(points[:, 2]), colorscale="Viridis", cmin=heights[0],
                          cmax=heights[1], showscale=number == 0,
                          colorbar=dict(title=dict(text="Z (mm)"), len=0.6))
        # Centres inside a sphere's points show through a see-through cloud.
        marker.update(size=1.5, opacity=0.3 if centres else 1.0)
        traces.append(dict(type="scatter3d", x=_typed(points[:, 0]), y=_typed(points[:, 1]),
                           z=_typed(points[:, 2]), mode="markers", name=label, marker=marker,
                           hovertemplate=_escape(label) + "<br>" + _HOVER + "<extra></extra>"))

    frames = frames_of(pose, hand_eye)
    centre_points = {k: np.asarray(v, dtype=float).reshape(3) for k, v in (centres or {}).items()}
    reach = _reach(every, [m[:3, 3] for _, m in frames] + list(centre_points.values()))
    # Frames at one place (the tool of the all-zero pose is at the base)
    # share one label there.
    labels_at: List[Tuple[NDArray[np.float64], List[str]]] = []
    for name, matrix in frames:
        traces.extend(t.to_plotly_json() for t in _axes(name, matrix, 0.12 * reach))
        same = [names for at, names in labels_at if np.linalg.norm(at - matrix[:3, 3]) < 1e-6 * reach]
        if same:
            same[0].append(name)
        else:
            labels_at.append((matrix[:3, 3], [name]))
    for at, names_there in labels_at:
        text = " = ".join(names_there)
        traces.append(go.Scatter3d(
            x=[at[0]], y=[at[1]], z=[at[2]], mode="text", text=[text], textposition="top center",
            showlegend=False, hovertemplate="origin of %s<br>%s<extra></extra>" % (text, _HOVER)
        ).to_plotly_json())
    if centre_points:
        traces.append(_centres(centre_points).to_plotly_json())

    total = sum(len(p) for p, _ in shown)
    count = sum(len(k) for k in kept)
    lines = [] if title is None else [_escape(line) for line in title.splitlines()]
    if len(listed) == 1:
        lines.append(picture.summary(_points(listed[0])))
    else:
        lines.append("%d clouds, %s finite points" % (len(listed), _thousands(total)))
    if count < total:
        lines.append("shown: %s of the %s finite points, drawn at random with a fixed seed "
                     "(at most %s on a page)" % (_thousands(count), _thousands(total),
                                                 _thousands(max_points)))
    layout = go.Layout(
        title=dict(text="<br>".join(lines), font=dict(size=14)),
        scene=dict(aspectmode="data", xaxis_title="X (mm)", yaxis_title="Y (mm)",
                   zaxis_title="Z (mm)"),
        legend=dict(itemsizing="constant"), margin=dict(l=0, r=0, t=30 + 20 * len(lines), b=0),
        paper_bgcolor="white", hoverlabel=dict(namelength=-1))
    return dict(data=traces, layout=layout.to_plotly_json())


def write_html(path: Union[str, "os.PathLike[str]"], clouds: Union[Cloud, Sequence[Cloud]], *,
               names: Optional[Sequence[str]] = None, colours: Optional[ArrayLike] = None,
               by_height: bool = False, pose: Optional[Sequence[float]] = None,
               hand_eye: Optional[ArrayLike] = None,
               centres: Optional[Mapping[str, ArrayLike]] = None, title: Optional[str] = None,
               max_points: int = MAX_POINTS) -> Dict[str, Any]:
    """Writes one self-contained HTML page of the 3D view to `path` and
    returns the figure on it (see `figure`).

    `clouds` is an Open3D PointCloud or an (N, 3) array of points in mm (NaN
    rows are left out), or a list of them, one legend entry each, named by
    `names`. An array's `colours` are (N, 3) RGB in [0, 1]; an Open3D cloud
    carries its own. Without colours, or with `by_height`, the points are
    coloured by Z. `pose` (the arm's [x, y, z, A, B, C], mm and degrees) adds
    the tool frame, and `hand_eye` with it the camera frame (see
    `frames_of`). `centres` maps names to points (mm) to mark, such as the
    sphere centres of each pose of a verification. More than `max_points`
    points in all are thinned to it (see `thin`)."""
    import plotly.io

    shown = figure(clouds, names=names, colours=colours, by_height=by_height, pose=pose,
                   hand_eye=hand_eye, centres=centres, title=title, max_points=max_points)
    # include_plotlyjs=True embeds plotly.js: the page makes no request. The
    # page goes through Python's own file, which takes any name.
    with open(os.fspath(path), "w", encoding="utf-8") as f:
        plotly.io.write_html(shown, f, include_plotlyjs=True, full_html=True, validate=False,
                             config=dict(displaylogo=False, scrollZoom=True),
                             div_id="camera-api-view")
    return shown


def _as_list(clouds: Union[Cloud, Sequence[Cloud]]) -> List[Cloud]:
    if hasattr(clouds, "points"):
        return [clouds]
    if isinstance(clouds, np.ndarray) and clouds.ndim == 2:
        return [clouds]
    listed = list(clouds)
    if listed and not hasattr(listed[0], "points") and np.ndim(listed[0]) == 1:
        return [np.asarray(listed, dtype=float)]  # one cloud given as a list of points
    return listed


def _points(cloud: Cloud) -> NDArray[np.float64]:
    """A cloud's points, NaN rows included."""
    if hasattr(cloud, "points"):
        return np.asarray(cloud.points, dtype=float).reshape(-1, 3)
    points = np.asarray(cloud, dtype=float)
    if points.ndim != 2 or points.shape[1] != 3:
        raise ValueError("points must be an (N, 3) array, got shape %s" % (points.shape,))
    return points


def _finite(cloud: Cloud, colours: Optional[ArrayLike]) -> Tuple[NDArray[np.float64],
                                                                  Optional[NDArray[np.float64]]]:
    """The finite points of a cloud, and their colours where it has them."""
    points = _points(cloud)
    if hasattr(cloud, "points"):
        rgb = np.asarray(cloud.colors, dtype=float) if cloud.has_colors() else None
    else:
        rgb = None if colours is None else np.asarray(colours, dtype=float)
    if rgb is not None and rgb.shape != points.shape:
        raise ValueError("colours must be one RGB row a point: shape %s for points of shape %s"
                         % (rgb.shape, points.shape))
    seen = np.isfinite(points).all(axis=1)
    return points[seen], (None if rgb is None else np.clip(rgb[seen], 0.0, 1.0))


def _typed(values: NDArray[np.float64]) -> Dict[str, str]:
    """A plotly.js typed array (base64 of little-endian float32)."""
    data = np.ascontiguousarray(values, dtype="<f4")
    return dict(dtype="f4", bdata=base64.b64encode(data.tobytes()).decode("ascii"))


def _hex(rgb: NDArray[np.float64]) -> List[str]:
    values = np.rint(rgb * 255).astype(np.uint32)
    packed = (values[:, 0] << 16) | (values[:, 1] << 8) | values[:, 2]
    return ["#%06x" % v for v in packed.tolist()]


def _reach(points: NDArray[np.float64], others: List[NDArray[np.float64]]) -> float:
    """The size of the scene (mm): the diagonal of the box around it all."""
    every = np.vstack([points.reshape(-1, 3), *[o.reshape(1, 3) for o in others]])
    size = float(np.linalg.norm(every.max(axis=0) - every.min(axis=0))) if len(every) else 0.0
    return size if size > 0 else 100.0


def _axes(name: str, matrix: NDArray[np.float64], length: float) -> List[Any]:
    """A frame's three axes as lines from its origin, `length` mm long: one
    legend entry."""
    import plotly.graph_objects as go

    origin = matrix[:3, 3]
    traces = []
    for column, (axis, colour) in enumerate(_AXIS_COLOURS):
        direction = matrix[:3, column]
        norm = float(np.linalg.norm(direction))
        tip = origin + (direction / norm if norm > 0 else direction) * length
        ends = np.array([origin, tip])
        traces.append(go.Scatter3d(
            x=ends[:, 0], y=ends[:, 1], z=ends[:, 2], mode="lines", line=dict(color=colour, width=6),
            name="%s frame" % name, legendgroup=name, showlegend=column == 0,
            hovertemplate="%s frame, %s axis<br>%s<extra></extra>" % (name, axis, _HOVER)))
    return traces


def _centres(centres: Mapping[str, NDArray[np.float64]]) -> Any:
    import plotly.graph_objects as go

    names = list(centres)
    at = np.array([centres[n] for n in names])
    return go.Scatter3d(x=at[:, 0], y=at[:, 1], z=at[:, 2], mode="markers",
                        name="sphere centres", text=[_escape(n) for n in names],
                        marker=dict(size=5, color="black", symbol="diamond"),
                        hovertemplate="sphere centre, %{text}<br>" + _HOVER + "<extra></extra>")


def _thousands(n: int) -> str:
    return "{:,}".format(n)


def _escape(text: str) -> str:
    """Plain text for plotly's title and hover labels, which take HTML tags."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
