"""A picture of a point cloud in the robot-base frame: a top view and a side view.

Drawn with matplotlib's Agg canvas (no pyplot, no display, the caller's
backend left alone), so it works headless. Coordinates are millimetres in the
robot-base frame. The top view looks down the Z axis (X to the right, Y up),
the side view looks along +Y (X to the right, Z up); in each, nearer points are
drawn over farther ones. Each view has one scale on both its axes and shows
the robot-base origin.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

if TYPE_CHECKING:
    from matplotlib.figure import Figure

#: Picture size in pixels (width, height) unless one is given.
DEFAULT_SIZE: Tuple[int, int] = (1200, 560)
_DPI = 100
# (horizontal axis, vertical axis, depth axis, depth sign, title): points are
# drawn in order of depth * sign, so the nearest come last.
_VIEWS = (
    (0, 1, 2, 1.0, "top view, looking down Z"),
    (0, 2, 1, -1.0, "side view, looking along +Y"),
)
_AXIS_NAMES = "XYZ"


def summary(points: ArrayLike) -> str:
    """The line "N points, M finite; base frame mm: x [lo, hi] y [lo, hi] z [lo, hi]"."""
    points = np.asarray(points, dtype=float).reshape(-1, 3)
    finite = points[np.isfinite(points).all(axis=1)]
    line = "%d points, %d finite" % (len(points), len(finite))
    if len(finite) == 0:
        return line + "; no finite points"
    low, high = finite.min(axis=0), finite.max(axis=0)
    return line + "; base frame mm: " + " ".join(
        "%s [%.1f, %.1f]" % (axis, low[i], high[i]) for i, axis in enumerate("xyz"))


def render(points: ArrayLike, colours: Optional[ArrayLike], path: Union[str, os.PathLike[str]], *,
           size: Tuple[int, int] = DEFAULT_SIZE, by_height: bool = False,
           name: Optional[str] = None) -> Figure:
    """Writes a PNG of `size` pixels (width, height) to `path` and returns the
    matplotlib Figure drawn.

    `points` is an (N, 3) array in mm, NaN rows allowed (they are left out);
    `colours` an (N, 3) array of RGB in [0, 1] or None. The points take the
    cloud's own colours unless there are none or `by_height` is true: then
    they are coloured by Z. The title names `name` and gives the point count
    and the bounds.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    points = np.asarray(points, dtype=float).reshape(-1, 3)
    seen = np.isfinite(points).all(axis=1)
    shown = points[seen]
    own = None
    if not by_height and colours is not None:
        given = np.asarray(colours, dtype=float).reshape(-1, 3)
        if len(given) == len(points):
            own = np.clip(given[seen], 0.0, 1.0)

    width, height = size
    figure = Figure(figsize=(width / _DPI, height / _DPI), dpi=_DPI, layout="constrained")
    FigureCanvasAgg(figure)
    title = summary(points)
    figure.suptitle(title if name is None else "%s\n%s" % (name, title), fontsize="medium")
    axes = figure.subplots(1, 2)
    # About one marker's area of the panel for every point, within limits
    # that keep a few points visible and a dense cloud from smearing.
    marker = float(np.clip(1.5e5 / max(len(shown), 1), 0.3, 40.0))
    heights = (shown[:, 2].min(), shown[:, 2].max()) if len(shown) else (0.0, 1.0)
    drawn = []
    for ax, (across, up, depth, sign, view) in zip(axes, _VIEWS):
        order = np.argsort(sign * shown[:, depth], kind="stable")
        if own is not None:
            colouring = dict(c=own[order])
        else:
            colouring = dict(c=shown[order, 2], cmap="viridis", vmin=heights[0], vmax=heights[1])
        drawn.append(ax.scatter(shown[order, across], shown[order, up], s=marker, marker="o",
                                linewidths=0, rasterized=True, **colouring))
        ax.plot([0.0], [0.0], marker="+", markersize=14, markeredgewidth=2, color="black")
        ax.annotate("robot base", (0.0, 0.0), xytext=(6, 6), textcoords="offset points",
                    fontsize="small")
        # The limits hold the points and the origin; equal scales widen one.
        ax.margins(0.05)
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xlabel("%s (mm)" % _AXIS_NAMES[across])
        ax.set_ylabel("%s (mm)" % _AXIS_NAMES[up])
        ax.set_title(view, fontsize="small")
        ax.grid(True, linewidth=0.3, alpha=0.5)
    if own is None and len(shown):
        figure.colorbar(drawn[0], ax=list(axes), label="Z (mm)", shrink=0.8)
    # Written through Python's own file (any name, on every platform).
    with open(os.fspath(path), "wb") as f:
        figure.savefig(f, format="png", dpi=_DPI)
    return figure

