"""The load's version check, compiled from the module's own source with the
machine's C++ compiler and driven over version texts: a build can only ever
run on the interpreter it was built for, so the mismatch is shown this way."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def version_check(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not compiler:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("native") / "version_check"
    subprocess.run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src"),
                    str(ROOT / "tests" / "native" / "version_check.cpp"), "-o", str(exe)],
                   check=True)

    def run(compiled, module_name, *versions):
        out = subprocess.run([str(exe), str(compiled[0]), str(compiled[1]), module_name, *versions],
                             check=True, capture_output=True, text=True).stdout
        return out.splitlines()

    return run


MISMATCH = "compile time Python version {} of module 'camera_api' does not match runtime version {}"


@pytest.mark.parametrize("compiled, running, expected", [
    ((3, 9), "3.9.18 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", "no warning"),
    ((3, 11), "3.11.7 (main)", "no warning"),
    ((3, 9), "3.10.13 (main)", MISMATCH.format("3.9", "3.10")),
    ((3, 9), "3.8.18", MISMATCH.format("3.9", "3.8")),
    ((3, 9), "4.0.0a1", MISMATCH.format("3.9", "4.0")),
    ((3, 9), "3.90.1", MISMATCH.format("3.9", "3.90")),   # two digits, not a prefix match
    ((3, 9), "garbled", MISMATCH.format("3.9", "0.0")),   # unreadable: warn, never pass quietly
])
def test_version_texts(version_check, compiled, running, expected):
    assert version_check(compiled, "camera_api", running) == [expected]


def test_module_name_is_cut_to_100_characters(version_check):
    (message,) = version_check((3, 9), "m" * 150, "3.10.0")
    assert message == MISMATCH.format("3.9", "3.10").replace("camera_api", "m" * 100)
