"""Python-side tools installed next to the ``camera_api`` extension module.

- ``camera_api_tools.cli``: the ``camera-api`` launcher (``camera-api run``).
- ``camera_api_tools/simulated``: a simulated capture device that the launcher
  puts on ``sys.path`` only when asked to (``--simulated``).

Importing this package loads nothing heavy; numpy and Open3D are imported by
the parts that need them.
"""
