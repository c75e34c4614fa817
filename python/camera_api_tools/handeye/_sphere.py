"""Finding a sphere of known radius in a point cloud.

Robust first: candidate centres from three points near one another, each
scored by the number of points in a thin shell around it (counted by a k-d
tree, so a whole capture costs milliseconds); then least squares of the centre
on the best candidate's inliers, with the radius held at its known value.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

from camera_api_tools.handeye._matrix import HandEyeError

#: Points within this many mm of the sphere's surface count as its inliers.
DEFAULT_TOLERANCE_MM = 1.5
#: Fewer inliers than this and the sphere is not taken as found.
MIN_INLIERS = 30
# A sphere seen by a camera shows a cap; a flat patch that touches the shell
# (the table under the sphere) shows directions within a few degrees only.
_MIN_CAP_DEG = 20.0
_CANDIDATES = 1500


@dataclass
class SphereFit:
    """A sphere found in one cloud: centre (mm, the cloud's frame), the RMS
    distance of its inliers from the surface, their count and the half-angle
    of the cap they cover (degrees)."""

    centre: NDArray[np.float64]
    residual: float
    inliers: int
    cap_deg: float


def points_of(cloud: Any) -> NDArray[np.float64]:
    """The finite points of an (N, 3) array or an Open3D point cloud."""
    raw = cloud.points if hasattr(cloud, "points") else cloud
    points = np.asarray(raw, dtype=float).reshape(-1, 3)
    return np.asarray(points[np.isfinite(points).all(axis=1)])


def fit_sphere(cloud: Any, radius: float, *, tolerance: float = DEFAULT_TOLERANCE_MM,
               seed: int = 0, what: str = "the cloud") -> SphereFit:
    """The sphere of `radius` (mm) in `cloud` (points of any frame, NaN rows
    allowed). Raises HandEyeError naming `what` when it is not found."""
    from scipy.spatial import cKDTree

    if not radius > 0:
        raise HandEyeError("the sphere's radius must be a positive length in mm, got %r"
                           % (radius,))
    points = points_of(cloud)
    if len(points) < MIN_INLIERS:
        raise HandEyeError("%s: sphere not found, it has only %d finite points"
                           % (what, len(points)))
    rng = np.random.default_rng(seed)
    # Thin the cloud for the search to about one point every radius/10 mm.
    coarse = _thinned(points, radius / 10.0)
    tree = cKDTree(coarse)
    centre = _best_candidate(coarse, tree, radius, tolerance, rng)
    if centre is None:
        raise HandEyeError("%s: sphere of radius %g mm not found (no curved patch fits it); "
                           "check the radius and that the sphere is in view" % (what, radius))
    fit: Optional[SphereFit] = None
    for _ in range(3):  # inliers of the refined centre, then refine again
        near = points[np.abs(np.linalg.norm(points - centre, axis=1) - radius) < tolerance]
        if len(near) < MIN_INLIERS:
            break
        centre = _least_squares_centre(near, radius, centre)
        fit = _describe(near, centre, radius)
    if fit is None or fit.inliers < MIN_INLIERS:
        why = "too few points on it"
    elif fit.cap_deg < _MIN_CAP_DEG:
        why = "only a flat patch fits"
    elif fit.residual > tolerance / 3:
        # Points that merely cross the shell spread evenly through it (rms
        # tolerance / sqrt 3); a sphere's own lie within its noise.
        why = "the points near it scatter through the whole tolerance, rms %.2f mm" % (
            fit.residual)
    else:
        return fit
    raise HandEyeError("%s: sphere of radius %g mm not found (%s); check the radius and that "
                       "the sphere is in view" % (what, radius, why))


def _thinned(points: NDArray[np.float64], voxel: float) -> NDArray[np.float64]:
    """One point (the first) per cube of side `voxel`."""
    cells = np.floor(points / voxel).astype(np.int64)
    cells -= cells.min(axis=0)
    size = cells.max(axis=0) + 1
    keys = (cells[:, 0] * size[1] + cells[:, 1]) * size[2] + cells[:, 2]
    _, first = np.unique(keys, return_index=True)
    return np.asarray(points[np.sort(first)])


def _best_candidate(points: NDArray[np.float64], tree: Any, radius: float, tolerance: float,
                    rng: np.random.Generator) -> Optional[NDArray[np.float64]]:
    """The candidate centre with the most points in its shell, or None."""
    n = len(points)
    seeds = rng.integers(0, n, size=_CANDIDATES)
    # Two partners of each seed among its neighbours within 1.5 radii: far
    # enough apart to fix a sphere, close enough to lie on the same object.
    k = min(32, n)
    distance, neighbours = tree.query(points[seeds], k=k, distance_upper_bound=1.5 * radius)
    usable = (np.isfinite(distance) & (distance > 0.2 * radius))
    pick = np.argsort(rng.random(usable.shape) + ~usable, axis=1)[:, :2]  # two usable ones
    rows = np.arange(len(seeds))[:, None]
    ok = usable[rows, pick].all(axis=1)
    a = points[seeds[ok]]
    b = points[neighbours[rows[ok], pick[ok, 0:1]][:, 0]]
    c = points[neighbours[rows[ok], pick[ok, 1:2]][:, 0]]
    centres = _centres_through(a, b, c, radius)
    if len(centres) == 0:
        return None
    outer = np.asarray(tree.query_ball_point(centres, radius + tolerance, return_length=True))
    inner = np.asarray(tree.query_ball_point(centres, radius - tolerance, return_length=True))
    score = outer - inner
    best = int(np.argmax(score))
    return np.asarray(centres[best]) if score[best] >= 4 else None


def _centres_through(a: NDArray[np.float64], b: NDArray[np.float64], c: NDArray[np.float64],
                     radius: float) -> NDArray[np.float64]:
    """Both centres of the spheres of `radius` through each triple of points
    (rows), for the triples that have them."""
    ab, ac = b - a, c - a
    normal = np.cross(ab, ac)
    nn = np.einsum("ij,ij->i", normal, normal)
    good = nn > 1e-12 * np.einsum("ij,ij->i", ab, ab) ** 2
    ab, ac, normal, nn, a = ab[good], ac[good], normal[good], nn[good], a[good]
    # Circumcentre of the triangle, then along its normal to the radius.
    to_centre = (np.einsum("ij,ij->i", ac, ac)[:, None] * np.cross(normal, ab)
                 + np.einsum("ij,ij->i", ab, ab)[:, None] * np.cross(ac, normal)) / (2 * nn[:, None])
    height2 = radius ** 2 - np.einsum("ij,ij->i", to_centre, to_centre)
    fits = height2 > 0
    circum = a[fits] + to_centre[fits]
    offset = (np.sqrt(height2[fits]) / np.sqrt(nn[fits]))[:, None] * normal[fits]
    return np.asarray(np.concatenate([circum + offset, circum - offset]))


def _least_squares_centre(points: NDArray[np.float64], radius: float,
                          start: NDArray[np.float64]) -> NDArray[np.float64]:
    """The centre minimising the sum of (|p - c| - radius)^2 (Gauss-Newton)."""
    centre = np.array(start, dtype=float)
    for _ in range(20):
        offset = points - centre
        distance = np.linalg.norm(offset, axis=1)
        jacobian = -offset / distance[:, None]
        step, *_ = np.linalg.lstsq(jacobian, -(distance - radius), rcond=None)
        centre += step
        if np.linalg.norm(step) < 1e-9 * radius:
            break
    return centre


def _describe(points: NDArray[np.float64], centre: NDArray[np.float64],
              radius: float) -> SphereFit:
    offset = points - centre
    distance = np.linalg.norm(offset, axis=1)
    directions = offset / distance[:, None]
    mean = directions.mean(axis=0)
    mean /= np.linalg.norm(mean)
    cap = np.degrees(np.arccos(np.clip(directions @ mean, -1.0, 1.0)))
    return SphereFit(centre=centre, residual=float(np.sqrt(np.mean((distance - radius) ** 2))),
                     inliers=len(points), cap_deg=float(np.percentile(cap, 90)))
