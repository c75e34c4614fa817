from camera_api_tools import simulated

simulated.activate()  # before the first `import camera_api`: the simulated device

import numpy as np
import camera_api
from camera_api_tools import picture

cam = camera_api.camera()  # initialises the device
cam.set_config()           # applies the device configuration

# Your cell's hand-eye matrix (camera to tool, mm), from its hand-eye
# calibration. This one: the camera 150 mm out along the tool's Z axis, its
# axes the tool's.
hand_eye = np.array([[1.0, 0.0, 0.0, 0.0],
                     [0.0, 1.0, 0.0, 0.0],
                     [0.0, 0.0, 1.0, 150.0],
                     [0.0, 0.0, 0.0, 1.0]])
cam.set_eye_hand_matrix(hand_eye)

# The arm's pose at the capture: x, y, z in mm, then A, B, C in degrees.
# A = 180 turns the tool's Z axis, and the camera with it, straight down.
pose = [500.0, 100.0, 1200.0, 180.0, 0.0, 0.0]
cloud = cam.get_pcd_file("capture.pcd", pose)  # capture, convert, write back
points = np.asarray(cloud.points)  # (N, 3), robot-base frame, mm; NaN where unseen
print(picture.summary(points))

# The simulated table's centre lies 800 mm along the camera's axis.
centre = cam.cvt_points(pose, np.array([[0.0, 0.0, 800.0]]))[0]
print("table centre in the base frame (mm):", centre.round(1))

# A top and a side view, in the cloud's own colours.
picture.render(points, np.asarray(cloud.colors), "capture.png")
