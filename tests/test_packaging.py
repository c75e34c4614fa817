"""The source distribution: what a tree that tests, builds and captures have
run in gives to `python -m build --sdist`."""
import shutil
import subprocess
import sys
import tarfile
from pathlib import PurePosixPath

import pytest

from conftest import ROOT

pytest.importorskip("scikit_build_core.build",
                    reason="scikit-build-core is one of the test extras: pip install '.[test]'")

# What runs leave in a checkout: the test run's caches, built distributions
# and wheelhouses (a plain `pip wheel .` drops every dependency's wheel into
# the current folder), captures and pictures.
LITTER = [
    ".hypothesis/unicode_data/13.0.0/charmap.json.gz",
    ".pytest_cache/v/cache/lastfailed",
    ".mypy_cache/3.11/camera_api.data.json",
    ".ruff_cache/0.17.8/1234567890",
    "tests/__pycache__/conftest.cpython-311.pyc",
    "dist/camera_api-0.1.0.tar.gz",
    "wheelhouse/numpy-2.0.2-cp39-cp39-manylinux_2_17_x86_64.whl",
    "open3d-0.19.0-cp311-cp311-manylinux_2_31_x86_64.whl",
    "aaa.pcd",
    "captures/aaa.pcd",
    "capture.png",
    "scene.html",
    "build/cp311-cp311-linux_x86_64/CMakeCache.txt",
    ".venv311/pyvenv.cfg",
]
# What the sdist must hold to build and test the module.
NEEDED = ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "docs/simulated-scene.png",
          "src/camera_api.cpp", "python/camera_api_tools/cli.py", "python/camera_api.pyi",
          "tests/conftest.py"]


def test_sdist_holds_the_sources_and_none_of_what_runs_leave(tmp_path):
    tree = tmp_path / "tree"
    # The checkout's files as they are; its own litter, if any, is replaced by
    # the planted one.
    shutil.copytree(ROOT, tree, ignore=shutil.ignore_patterns(
        ".git", ".venv*", "build", "dist", "wheelhouse", ".hypothesis", ".pytest_cache",
        ".mypy_cache", ".ruff_cache", "__pycache__"))
    for name in LITTER:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(b"litter\n")
    out = tmp_path / "out"
    out.mkdir()
    result = subprocess.run(
        [sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; "
                               "print(build_sdist(sys.argv[1]))", str(out)],
        cwd=tree, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    sdist = out / result.stdout.split()[-1]
    with tarfile.open(sdist) as archive:
        # Members are "camera_api-VERSION/<path in the tree>".
        names = {str(PurePosixPath(*PurePosixPath(m.name).parts[1:]))
                 for m in archive.getmembers() if m.isfile()}
    assert not names & set(LITTER), sorted(names & set(LITTER))
    assert set(NEEDED) <= names, sorted(set(NEEDED) - names)
    # Nothing else of the kinds runs make: captures, pictures, wheels, archives.
    made = [n for n in names if n.endswith((".pcd", ".html", ".whl", ".tar.gz", ".pyc"))
            or (n.endswith(".png") and not n.startswith("docs/"))]
    assert made == []
