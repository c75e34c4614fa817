"""A cell loop: move the arm, capture, save the converted cloud, and draw
the last one. Run it in an empty folder: it writes cell_1.pcd to
cell_3.pcd and cell.png there."""
from camera_api_tools import simulated

simulated.activate()  # the simulated device; on a real cell, leave this out

import numpy as np
import camera_api
from camera_api_tools import picture

cam = camera_api.camera()
cam.set_config()
# Your cell's hand-eye matrix (camera to tool, mm): here the camera 150 mm
# out along the tool's Z axis.
cam.set_eye_hand_matrix(np.array([[1.0, 0.0, 0.0, 0.0],
                                  [0.0, 1.0, 0.0, 0.0],
                                  [0.0, 0.0, 1.0, 150.0],
                                  [0.0, 0.0, 0.0, 1.0]]))

# The poses the arm captures from: x, y, z in mm, A, B, C in degrees. On a
# real cell they come from the arm's controller after each move.
poses = [[500.0, 100.0, 1200.0, 180.0, 0.0, 0.0],
         [600.0, 100.0, 1200.0, 180.0, 0.0, 0.0],
         [600.0, 200.0, 1200.0, 180.0, 0.0, 0.0]]
for i, pose in enumerate(poses, 1):
    name = "cell_%d.pcd" % i
    cloud = cam.get_pcd_file(name, pose)  # capture, convert, write back
    points = np.asarray(cloud.points)     # robot-base frame, mm; NaN where unseen
    print(name, picture.summary(points))

picture.render(points, np.asarray(cloud.colors), "cell.png")
print("picture: cell.png")
