"""A picture of a verification: where the sphere's centre landed in each
capture, relative to the centres' mean, seen from above and from the side."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

if TYPE_CHECKING:
    from camera_api_tools.handeye._solve import Verification

_SIZE = (1000, 480)
_DPI = 100
_VIEWS = ((0, 1, "top view (X, Y)"), (0, 2, "side view (X, Z)"))


def draw_centres(result: "Verification", path: Union[str, "os.PathLike[str]"], *,
                 title: Optional[str] = None, target: float = 0.5) -> Any:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle

    figure = Figure(figsize=(_SIZE[0] / _DPI, _SIZE[1] / _DPI), dpi=_DPI, layout="constrained")
    FigureCanvasAgg(figure)
    headline = ("sphere centre in %d captures: spread %.3f mm (max from the mean), rms %.3f mm"
                % (len(result.fits), result.spread, result.rms))
    figure.suptitle(headline if title is None else "%s\n%s" % (title, headline),
                    fontsize="medium")
    # One scale for both views: the spread or the target, whichever is larger.
    reach = 1.25 * max(result.spread, target)
    for ax, (across, up, view) in zip(figure.subplots(1, 2), _VIEWS):
        ax.add_patch(Circle((0.0, 0.0), target, fill=False, color="tab:green",
                            label="target %.2g mm" % target))
        ax.add_patch(Circle((0.0, 0.0), result.spread, fill=False, linestyle="--",
                            color="tab:red", label="spread %.3f mm" % result.spread))
        ax.scatter(result.offsets[:, across], result.offsets[:, up], s=36, color="tab:blue",
                   zorder=3, label="centre in one capture")
        if result.spread > 0.1 * reach:  # numbers that would not pile up on one another
            for number, offset in enumerate(result.offsets, 1):
                ax.annotate(str(number), (offset[across], offset[up]), xytext=(4, 4),
                            textcoords="offset points", fontsize="small")
        ax.plot([0.0], [0.0], marker="+", markersize=14, markeredgewidth=1.5, color="black",
                zorder=2, label="mean %s mm" % np.array2string(
                    result.centre[[across, up]], precision=1, separator=", "))
        ax.set_xlim(-reach, reach)
        ax.set_ylim(-reach, reach)
        ax.set_aspect("equal")
        ax.set_xlabel("%s from the mean (mm)" % "XYZ"[across])
        ax.set_ylabel("%s from the mean (mm)" % "XYZ"[up])
        ax.set_title(view, fontsize="small")
        ax.grid(True, linewidth=0.3, alpha=0.5)
        ax.legend(loc="best", fontsize="x-small")
    with open(os.fspath(path), "wb") as f:  # Python's own file: any name
        figure.savefig(f, format="png", dpi=_DPI)
    return figure
