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
the parts that need them.
"""
