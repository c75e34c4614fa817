"""The module's documented procedures written out in plain numpy: a reference
for bit-exact comparison in the tests and a baseline for the benchmarks."""
import numpy as np


def transcribed_R_T(x, y, z, A, B, C):
    A = np.deg2rad(A)
    B = np.deg2rad(B)
    C = np.deg2rad(C)
    Rx = np.array([[1, 0, 0], [0, np.cos(A), -np.sin(A)], [0, np.sin(A), np.cos(A)]])
    Ry = np.array([[np.cos(B), 0, np.sin(B)], [0, 1, 0], [-np.sin(B), 0, np.cos(B)]])
    Rz = np.array([[np.cos(C), -np.sin(C), 0], [np.sin(C), np.cos(C), 0], [0, 0, 1]])
    R = Rz @ Ry @ Rx
    t = np.array([x, y, z])
    T = np.eye(4)
    T[:3, :3] = R
    T[:3, 3] = t
    return T


def transcribed_RGB(integer):
    values = np.array(integer, dtype=np.uint32)
    a = (values >> 24) & 255
    r = (values >> 16) & 255
    g = (values >> 8) & 255
    b = values & 255
    return r, g, b, a
