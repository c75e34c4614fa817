"""Hand-eye calibration on the simulated device's virtual cell: 10 captures of
the sphere (640 x 480 unless told), how well calibrate() recovers the cell's
true matrix, the spread verify() reports with it, and how long each step takes.

    python bench/bench_handeye.py [--poses N] [--size WxH] [--spread DEG] [--seed S]
"""
import argparse
import importlib.util
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation

# The tools: installed with the module, or taken from the checkout.
if importlib.util.find_spec("camera_api_tools") is None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=10)
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--spread", type=float, default=30.0, help="degrees about each axis")
    ap.add_argument("--seed", type=int, default=0, help="the poses' and the noise's seed")
    args = ap.parse_args()
    width, height = args.size.lower().split("x")
    os.environ.update(CAMERA_API_SIM_WIDTH=width, CAMERA_API_SIM_HEIGHT=height,
                      CAMERA_API_SIM_SEED=str(args.seed))

    import open3d as o3d
    from camera_api_tools import handeye, simulated

    cell = simulated.cell()
    import camera_api

    cam = camera_api.camera()
    cam.set_config()
    poses = cell.poses_viewing_sphere(args.poses, spread=args.spread, seed=args.seed)
    span = np.ptp(np.array(poses)[:, 3:], axis=0)
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        raw = []
        for i, pose in enumerate(poses):
            cell.move_to(pose)
            raw.append(camera_api.ry.get_pcd_file(os.path.join(folder, "raw_%02d.pcd" % i)))
        captured = time.perf_counter()
        clouds = [o3d.io.read_point_cloud(name) for name in raw]
        result = handeye.calibrate(poses, clouds, cell.sphere_radius)
        calibrated = time.perf_counter()

        cam.set_eye_hand_matrix(result.hand_eye)
        shots = []
        for i, pose in enumerate(poses):
            cell.move_to(pose)
            shots.append(cam.get_pcd_file(os.path.join(folder, "shot_%02d.pcd" % i), pose))
        converted = time.perf_counter()
        verification = handeye.verify(shots, cell.sphere_radius)
        verified = time.perf_counter()

    true = cell.hand_eye
    rotation = np.degrees(Rotation.from_matrix(result.hand_eye[:3, :3] @ true[:3, :3].T)
                          .magnitude())
    translation = np.linalg.norm(result.hand_eye[:3, 3] - true[:3, 3])
    print("%s, numpy %s; %d poses, %sx%s, turned by A %.0f, B %.0f, C %.0f degrees (range)"
          % (sys.version.split()[0], np.__version__, len(poses), width, height, *span))
    print("  recovered H: rotation off by %.4f deg, translation off by %.4f mm "
          "(targets 0.05 deg, 0.2 mm)" % (rotation, translation))
    print("  residual %.4f mm rms, condition %.3g, warnings: %s"
          % (result.residual, result.condition, "; ".join(result.warnings) or "none"))
    print("  verify with it: spread %.4f mm, rms %.4f mm (target spread < 0.5 mm)"
          % (verification.spread, verification.rms))
    print("  time: %d captures %.2f s (the simulator), read + calibrate %.2f s, "
          "%d captures through the module %.2f s, verify %.2f s"
          % (len(poses), captured - start, calibrated - captured, len(poses),
             converted - calibrated, verified - converted))


if __name__ == "__main__":
    main()
