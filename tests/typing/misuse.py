# Calls that type-check must refuse: each line marked "error: CODE" is one
# that mypy must flag with that error code, and no other line may be flagged.
import numpy as np

import camera_api

cam = camera_api.camera()
camera_api.get_R_T(1, 2, 3)  # error: call-arg
camera_api.get_R_T(0, 0, 0, "90", 0, 0)  # error: arg-type
cam.cvt_points([0.0] * 6, [[1.0, 2.0, 3.0]])  # error: arg-type
cam.cvt_points([0.0] * 6, np.zeros((4, 3)), extra=5)  # error: call-arg
transform: str = camera_api.get_R_T(0, 0, 0, 0, 0, 0)  # error: assignment
red: str = camera_api.get_RGB(0xFF102030)[0]  # error: assignment
cam.get_pcd_file(42, [0] * 6)  # error: arg-type
camera_api.ry.capture("c:\\aaa.pcd")  # error: attr-defined
cam.set_eye_hand_matrix("H")  # error: arg-type
cam.set_eye_hand_matrix([[1.0, 0.0, 0.0, 0.0]] * 4)
cam.set_eye_hand_matrix([np.zeros(4)] * 4)
