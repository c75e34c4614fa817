"""Python-side tools installed next to the ``camera_api`` extension module.

- ``camera_api_tools.cli``: the ``camera-api`` launcher (``camera-api run``).
- ``camera_api_tools.picture``: a picture of a point cloud, a top view and a
  side view (``camera-api show``, ``camera-api run --png``).
- ``camera_api_tools.view``: a 3D view of clouds and frames in one HTML page
  for a browser (``camera-api show --html``, ``run --html``,
  ``hand-eye verify --html``).
- ``camera_api_tools/simulated``: a simulated capture device that the launcher
  puts on ``sys.path`` only when asked to (``--simulated``), with a virtual
  robot cell (``simulated.cell()``).
- ``camera_api_tools.handeye``: check a hand-eye matrix, verify it on
  captures of a sphere, calibrate one (``camera-api hand-eye``).

Importing this package loads nothing heavy; numpy and Open3D are imported by
the parts that need them. ``__version__`` is the installed distribution's
version (``camera-api --version`` prints it too).
"""


def _version() -> str:
    """The installed camera_api distribution's version; run from a checkout
    that is not installed, the version its pyproject.toml gives."""
    from importlib import metadata

    try:
        return metadata.version("camera_api")
    except metadata.PackageNotFoundError:
        pass
    import os
    import re

    checkout = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        with open(os.path.join(checkout, "pyproject.toml"), encoding="utf-8") as f:
            project = f.read()
    except OSError:
        return "0+unknown"
    found = re.search(r'^\[project\]$[^\[]*?^version\s*=\s*"([^"]+)"', project, re.M)
    return found.group(1) if found else "0+unknown"


__version__ = _version()
