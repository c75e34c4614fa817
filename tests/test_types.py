"""The installed type stubs, as a user's type checker sees them: a typed script
passes mypy --strict, and each misuse is flagged where it is marked."""
import re
from pathlib import Path

import pytest

from conftest import TESTS, run_python

pytest.importorskip("mypy", reason="mypy is one of the test extras: pip install '.[test]'")

SCRIPTS = TESTS / "typing"
PYPROJECT = TESTS.parent / "pyproject.toml"
# The file is a path, with a drive letter and its colon on Windows.
REPORTED = re.compile(r"^(?P<file>.+?):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def marked_errors(path):
    """{(file name, line): code} of the lines marked "# error: CODE"."""
    return {(path.name, number): mark.group(1)
            for number, text in enumerate(path.read_text().splitlines(), 1)
            for mark in [re.search(r"# error: ([a-z-]+)$", text)] if mark}


def test_typed_script_passes_and_each_misuse_is_flagged(tmp_path):
    good = [SCRIPTS / "capture_script.py", SCRIPTS / "handeye_script.py"]
    misuse = SCRIPTS / "misuse.py"
    # One run over all files: mypy's start-up is most of its time.
    result = run_python(["-m", "mypy", "--strict", "--no-error-summary", "--config-file",
                         str(PYPROJECT), "--cache-dir", str(tmp_path / "cache"),
                         *map(str, good), str(misuse)], cwd=tmp_path, path=())
    reported = {}
    for line in result.stdout.splitlines():
        error = REPORTED.match(line)
        if error:
            reported[(Path(error["file"]).name, int(error["line"]))] = error["code"]
        else:
            assert ": note: " in line, result.stdout + result.stderr
    assert result.returncode == 1, result.stdout + result.stderr
    expected = marked_errors(misuse)
    assert len(expected) >= 5
    assert reported == expected
