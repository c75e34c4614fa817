"""Reading a capture back: the file get_pcd_file wrote holds the converted
cloud, in the robot-base frame, point for point as it returned it. Run it
in an empty folder: it writes capture.pcd."""
from camera_api_tools import simulated

simulated.activate()  # the simulated device; on a real cell, leave this out

import numpy as np
import open3d as o3d
import camera_api
from camera_api_tools import picture

cam = camera_api.camera()
cam.set_config()
cam.set_eye_hand_matrix(np.array([[1.0, 0.0, 0.0, 0.0],  # camera to tool, mm
                                  [0.0, 1.0, 0.0, 0.0],
                                  [0.0, 0.0, 1.0, 150.0],
                                  [0.0, 0.0, 0.0, 1.0]]))
pose = [500.0, 100.0, 1200.0, 180.0, 0.0, 0.0]
returned = cam.get_pcd_file("capture.pcd", pose)

# Keep the NaN points (where the camera saw nothing): they hold the grid's
# places, so the points stay matched to their colours and to the capture.
read = o3d.io.read_point_cloud("capture.pcd", remove_nan_points=False)
points, colours = np.asarray(read.points), np.asarray(read.colors)
print("returned:", picture.summary(np.asarray(returned.points)))
print("read back:", picture.summary(points))
# The file stores float32 coordinates: what is read back lies within their
# rounding of what was returned.
seen = np.isfinite(points).all(axis=1)
gap = np.abs(points[seen] - np.asarray(returned.points)[seen]).max()
print("largest difference: %.1e mm; colours: %d" % (gap, len(colours)))
