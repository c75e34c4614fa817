"""Home of the simulated capture device.

This folder (not the package) is what ``camera-api run --simulated`` puts first
on ``sys.path``, so that ``from sources import VarnoqShoot`` finds
``sources/VarnoqShoot.py`` here. The simulated ``sources`` package is never
installed at the top level, so it can never stand in for a real capture library
by accident.
"""
import os

#: The folder to put on ``sys.path`` to make the simulated ``sources`` importable.
PATH = os.path.dirname(os.path.abspath(__file__))
