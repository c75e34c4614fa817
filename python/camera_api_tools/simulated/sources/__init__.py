"""Simulated capture library: ``from sources import VarnoqShoot``.

Importable only when ``camera_api_tools/simulated`` is on ``sys.path``
(``camera-api run --simulated`` does that). See ``VarnoqShoot`` for the device.
"""
