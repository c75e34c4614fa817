import os

import open3d as o3d
from camera_api_tools import handeye, simulated

# A smaller grid than the device's 640 x 480 keeps this quick.
os.environ["CAMERA_API_SIM_WIDTH"], os.environ["CAMERA_API_SIM_HEIGHT"] = "160", "120"
cell = simulated.cell(sphere_radius=50.0)  # before the first `import camera_api`

import camera_api

cam = camera_api.camera()
cam.set_config()

# Check: a new camera holds the built-in default, which is flagged.
print(handeye.check(cam.eye_hand_matrix))

# Calibrate: the sphere from ten poses, captured by the capture library
# itself (camera frame), with the pose the arm was at for each.
poses = cell.poses_viewing_sphere(10, spread=30.0)
clouds = []
for i, pose in enumerate(poses):
    cell.move_to(pose)
    clouds.append(o3d.io.read_point_cloud(camera_api.ry.get_pcd_file("raw_%02d.pcd" % i)))
result = handeye.calibrate(poses, clouds, radius=50.0)
print(result)
cam.set_eye_hand_matrix(result.hand_eye)

# Verify: captures through the module (robot-base frame) from the same poses.
shots = []
for i, pose in enumerate(poses):
    cell.move_to(pose)
    shots.append(cam.get_pcd_file("shot_%02d.pcd" % i, pose))
verification = handeye.verify(shots, radius=50.0)
print(verification)
verification.draw("hand-eye-verify.png")
verification.write_html("hand-eye-verify.html", shots)  # the captures and centres in 3D
