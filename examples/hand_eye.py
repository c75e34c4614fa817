"""Hand-eye from the start on the virtual cell: capture a sphere from ten
poses, write the poses CSV, calibrate, verify and check. Run it in an empty
folder: it writes raw/ (camera-frame captures and POSES.csv), H.txt, base/
(the captures converted with H.txt) and hand-eye-verify.png."""
import csv
import os

import open3d as o3d
from camera_api_tools import handeye, simulated

RADIUS = 50.0  # the calibration sphere's radius, mm
# The virtual cell: a sphere standing still in the robot-base frame, the
# camera fixed to the tool by a matrix of the cell's own. Before the first
# `import camera_api`; on a real cell, leave it out.
cell = simulated.cell(sphere_radius=RADIUS)

import camera_api

cam = camera_api.camera()
cam.set_config()

# 1. Capture the sphere from poses turned about different axes, as the
# capture library writes them (camera frame), and note each pose.
os.makedirs("raw")
poses = cell.poses_viewing_sphere(10)
with open(os.path.join("raw", "POSES.csv"), "w", newline="") as out:
    rows = csv.writer(out)
    rows.writerow(["name", "x", "y", "z", "A", "B", "C"])
    for i, pose in enumerate(poses, 1):
        cell.move_to(pose)  # on a real cell: move the arm, read its pose back
        name = "pose_%02d.pcd" % i
        camera_api.ry.get_pcd_file(os.path.join("raw", name))
        rows.writerow([name, *pose])

# 2. Calibrate from the folder and its CSV; a result that cannot be right
# raises CalibrationRefused, which says why.
names, poses = handeye.read_poses(os.path.join("raw", "POSES.csv"), "raw")
clouds = [o3d.io.read_point_cloud(name) for name in names]
result = handeye.calibrate(poses, clouds, radius=RADIUS)
print(result)
handeye.save_matrix(result.hand_eye, "H.txt")

# 3. Verify: capture again through the module with the new matrix (robot-base
# frame); the sphere's centres must coincide.
cam.set_eye_hand_matrix(handeye.load_matrix("H.txt"))
os.makedirs("base")
shots = []
for i, pose in enumerate(poses, 1):
    cell.move_to(pose)
    shots.append(cam.get_pcd_file(os.path.join("base", "pose_%02d.pcd" % i), pose))
verification = handeye.verify(shots, radius=RADIUS, names=[os.path.basename(n) for n in names])
print(verification)
verification.draw("hand-eye-verify.png")

# 4. Check the matrix, and on the raw captures whether it might be inverted.
print(handeye.check(handeye.load_matrix("H.txt"), poses=poses, clouds=clouds, radius=RADIUS))
cell.close()
