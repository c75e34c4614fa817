"""Converting clouds without a camera: camera-frame points saved earlier,
with the pose the arm was at and the cell's hand-eye matrix, into the
robot-base frame. Run it in an empty folder: it writes camera_frame.pcd
(a stand-in for a capture kept from earlier) and base_frame.pcd."""
from camera_api_tools import simulated

simulated.activate()  # `import camera_api` binds a capture library; no capture is taken

import numpy as np
import open3d as o3d
import camera_api

# A camera-frame cloud as the capture library writes one: three points on
# the camera's axis, 700 to 900 mm in front of it.
kept = o3d.geometry.PointCloud()
kept.points = o3d.utility.Vector3dVector([[0.0, 0.0, 700.0], [0.0, 0.0, 800.0], [0.0, 0.0, 900.0]])
o3d.io.write_point_cloud("camera_frame.pcd", kept)

pose = [500.0, 100.0, 1200.0, 180.0, 0.0, 0.0]  # x, y, z mm; A, B, C degrees
H = np.array([[1.0, 0.0, 0.0, 0.0],  # camera to tool, mm
              [0.0, 1.0, 0.0, 0.0],
              [0.0, 0.0, 1.0, 150.0],
              [0.0, 0.0, 0.0, 1.0]])
camera_points = np.asarray(o3d.io.read_point_cloud("camera_frame.pcd").points)

# p_base = T(pose) . H . p: get_R_T gives T(pose), and no camera is needed.
T = camera_api.get_R_T(*pose)
homogeneous = np.c_[camera_points, np.ones(len(camera_points))]
base_points = (T @ H @ homogeneous.T).T[:, :3]
print("base frame (mm):")
print(base_points.round(3))

converted = o3d.geometry.PointCloud()
converted.points = o3d.utility.Vector3dVector(base_points)
o3d.io.write_point_cloud("base_frame.pcd", converted)
print("written: base_frame.pcd")
