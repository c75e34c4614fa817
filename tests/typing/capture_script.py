from camera_api_tools import simulated

simulated.activate()  # before the first `import camera_api`

import numpy as np
import camera_api
from camera_api_tools import picture

cam = camera_api.camera()
cam.set_config()

# Capture: the arm's pose (x, y, z in mm; A, B, C in degrees) when it was taken.
pose = [400.0, 150.0, 420.0, 0.0, 60.0, 90.0]
cloud = cam.get_pcd_file("capture.pcd", pose)
points = np.asarray(cloud.points)  # (N, 3), robot-base frame, mm; NaN where unseen

# Check: the simulated table lies 800 mm down the camera's axis.
centre = cam.cvt_points(pose, np.array([[0.0, 0.0, 800.0]]))[0]
print(picture.summary(points))
print("table centre in the base frame (mm):", centre.round(1))

# Look: top and side view, in the cloud's own colours.
picture.render(points, np.asarray(cloud.colors), "capture.png")
