"""The README as a user meets it: each of its code blocks runs as written and
prints what the README says it prints, without touching the checkout, and
its table of errors gives the exceptions that the calls really raise."""
import errno
import importlib.util
import io
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import open3d as o3d
import pytest

import camera_api
from camera_api_tools import simulated
from conftest import ROOT, fake_writer, Forward, run_python

README = ROOT / "README.md"
# The guide and the pages under docs/: their blocks run, and their links
# resolve, alike.
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
INDEX = ROOT / "docs" / "index.md"
NOT_RUN = "not run by the README test"
RUNNABLE = ("python", "sh")
# Output and formulas; Windows commands, which no test here can run.
NOT_RUN_KINDS = ("text", "bat", "powershell")
# What runs may change in the checkout without being the README's doing.
UNWATCHED = {".git", "build", ".hypothesis", ".pytest_cache", ".mypy_cache", "__pycache__"}


def page_name(page):
    return page.relative_to(ROOT).as_posix()


def blocks(page=README):
    """The page's fenced blocks: (kind, text, line of the opening fence,
    the text block given as its output or None)."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)", lines[i])
        if not fence:
            i += 1
            continue
        end = lines.index("```", i + 1)
        found.append([fence.group(1), "\n".join(lines[i + 1:end]) + "\n", i + 1, None])
        i = end + 1
    # A text block after a paragraph of just "It prints:" is the output of the
    # block before it.
    for before, after in zip(found, found[1:]):
        closing = before[2] + before[1].count("\n")  # the index of the line after the block
        between = [l for l in lines[closing + 1:after[2] - 1] if l.strip()]
        if after[0] == "text" and between == ["It prints:"]:
            before[3] = after[1]
    return [tuple(b) for b in found]


BLOCKS = blocks()
PAGE_BLOCKS = {page_name(page): blocks(page) for page in PAGES}
# The README's first block, the two commands a user starts with, makes its
# own virtual environment from the checkout: .ci/run runs it as written in a
# clean copy, once for each CPython it tests; the test below cannot.
FIRST = BLOCKS[0]


def test_every_block_is_of_a_known_kind_and_the_unrun_ones_say_why():
    for name, found in PAGE_BLOCKS.items():
        assert {kind for kind, *_ in found} <= set(RUNNABLE + NOT_RUN_KINDS), name
        unrun = [text for kind, text, *_ in found if kind in RUNNABLE and NOT_RUN in text]
        assert all(text.startswith("# ") and NOT_RUN in text.splitlines()[0] for text in unrun), name
    assert any(out for *_, out in BLOCKS), "no block's output is given"


def test_the_first_block_makes_its_own_environment_and_ci_runs_it():
    kind, text, line, _ = FIRST
    assert kind == "sh" and NOT_RUN not in text
    commands = text.splitlines()
    # Each command stands alone on a fresh machine: the first makes the
    # virtual environment, and every other Python it calls is that one's.
    assert commands[0].startswith("python3 -m venv .venv && ")
    calls = re.findall(r"(?:^|&& )(\S+) -m ", text, re.M)
    assert calls[0] == "python3" and set(calls[1:]) == {".venv/bin/python"}, calls
    assert any("pytest" in c for c in commands), "the test command is in the first block"
    # Debian's and Ubuntu's python3 has no venv without python3-venv: the
    # line before the block says so.
    before = README.read_text(encoding="utf-8").splitlines()[:line - 1]
    assert "python3-venv" in " ".join(before[-3:])
    assert "py -3.9 -m venv .venv" in BLOCKS[1][1]
    ci = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    assert "readme_first_block=$(awk" in ci and '-c "$readme_first_block"' in ci


def snapshot(root):
    """(size, mtime) of every file in the checkout outside what test runs,
    builds and virtual environments keep."""
    seen = {}
    for folder, names, files in os.walk(root):
        names[:] = [n for n in names if n not in UNWATCHED and not n.startswith(".venv")]
        for name in files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, root)] = (st.st_size, st.st_mtime_ns)
    return seen


@pytest.mark.parametrize("name, kind, text, line, output", [
    pytest.param(name, *b, id="%s line %d (%s)" % (name, b[2], b[0]))
    for name, found in PAGE_BLOCKS.items() for b in found
    if b[0] in RUNNABLE and NOT_RUN not in b[1] and (name, b) != ("README.md", FIRST)])
def test_block_runs_as_written_outside_the_checkout(tmp_path, name, kind, text, line, output):
    if kind == "sh" and shutil.which("bash") is None:
        pytest.skip("no bash to run the shell block")
    work = tmp_path / "work"
    work.mkdir()
    before = snapshot(ROOT)
    # This Python's python3 and camera-api come first, as in an activated
    # virtual environment.
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    if kind == "python":
        script = tmp_path / "block.py"
        script.write_text(text, encoding="utf-8")
        result = run_python([str(script)], cwd=work, path=(), env={"PATH": path})
    else:
        result = run_python(["-e", "-c", text], cwd=work, path=(), env={"PATH": path},
                            python=shutil.which("bash"))
    where = "%s line %d" % (name, line)
    assert result.returncode == 0, "%s:\n%s%s" % (where, result.stdout, result.stderr)
    if output is not None:
        assert result.stdout == output, where
    assert snapshot(ROOT) == before, "%s changed the checkout" % where


# --- Links -------------------------------------------------------------------

LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^)\s]+)\)")


def anchors(page):
    """The anchors of a markdown page's headings, as GitHub makes them."""
    found, fenced = set(), False
    for line in page.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        heading = re.match(r"^#+ (.*)", line)
        if heading and not fenced:
            title = heading.group(1).strip().lower().replace("`", "")
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def broken_links(page, root=ROOT):
    """The relative links and images of `page` that lead to no file in the
    checkout, or to no heading of a markdown page; web links are not
    followed."""
    text = re.sub(r"(?ms)^```.*?^```", "", page.read_text(encoding="utf-8"))
    broken = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        where = (page.parent / path).resolve() if path else page
        if root.resolve() not in where.parents and where != root.resolve() or not where.exists():
            broken.append(target)
        elif anchor and (where.suffix != ".md" or anchor not in anchors(where)):
            broken.append(target)
    return broken


@pytest.mark.parametrize("page", PAGES, ids=page_name)
def test_every_link_and_picture_leads_somewhere(page):
    assert broken_links(page) == []


def test_every_page_is_reached_from_the_readme_and_the_index():
    def linked(page):
        text = page.read_text(encoding="utf-8")
        return {(page.parent / t.partition("#")[0]).resolve() for t in LINK.findall(text)
                if not re.match(r"^[a-z]+:", t)}
    pages = {p.resolve() for p in PAGES if p not in (README, INDEX)}
    assert pages <= linked(README) and pages <= linked(INDEX)
    assert INDEX.resolve() in linked(README)
    # Each example as well, from the README.
    assert {p.resolve() for p in (ROOT / "examples").glob("*.py")} <= linked(README)


@pytest.mark.parametrize("text, broken", [
    ("[a](missing.md) [b](other.md) ![c](pic.png)", ["missing.md"]),
    ("[a](other.md#there) [b](other.md#elsewhere) [c](#here)", ["other.md#elsewhere"]),
    ("[a](#nowhere) [`b c`](#here) [d](pic.png#x)", ["#nowhere", "pic.png#x"]),
    ("[a](../outside.md) [b](https://example.org/x.md)", ["../outside.md"]),
    ("```text\n[a](missing.md)\n```\n[b](sub/)", []),
])
def test_the_link_check_finds_what_leads_nowhere(tmp_path, text, broken):
    root = tmp_path / "root"
    (root / "sub").mkdir(parents=True)
    (root / "other.md").write_text("# There\n", encoding="utf-8")
    (root / "pic.png").write_bytes(b"")
    page = root / "page.md"
    page.write_text("# Here\n\n" + text + "\n", encoding="utf-8")
    (tmp_path / "outside.md").write_text("# Outside\n", encoding="utf-8")
    assert broken_links(page, root) == broken


# --- Errors --------------------------------------------------------------

def error_rows():
    """{what you did: what you get} of the README's table of errors."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Errors\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and len(cells) == 3 and not set(cells[0]) <= {"-"}:
            rows[cells[0]] = cells[1].strip("`")
    del rows["What you did"]
    return rows


ROWS = error_rows()
POSE = [500.0, 100.0, 1200.0, 180.0, 0.0, 0.0]  # the Quick start's
CAPTURE = "capture.pcd"


def load_simulator():
    """A fresh simulated capture library, its device not yet set up, loaded
    apart from the stand-in that the tests import as `sources`."""
    found = importlib.util.spec_from_file_location(
        "simulated_capture_library", os.path.join(simulated.PATH, "sources", "VarnoqShoot.py"))
    device = importlib.util.module_from_spec(found)
    found.loader.exec_module(device)
    return device


@pytest.fixture
def on_simulator(monkeypatch, tmp_path):
    """A configured camera on the simulated device, capturing a small grid
    into an empty current folder."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("CAMERA_API_SIM_DIR", raising=False)
    monkeypatch.delenv("CAMERA_API_SIM_SEED", raising=False)
    monkeypatch.setenv("CAMERA_API_SIM_WIDTH", "32")
    monkeypatch.setenv("CAMERA_API_SIM_HEIGHT", "24")
    device = load_simulator()
    monkeypatch.setattr(camera_api, "ry", device)
    cam = camera_api.camera()
    cam.set_config()
    return cam


@pytest.fixture
def on_stand_in(cam, capture, library, monkeypatch, tmp_path):
    """A camera whose capture library returns capture.pcd in an empty
    current folder, holding a small cloud."""
    monkeypatch.chdir(tmp_path)
    capture(CAPTURE)
    library.next_file = CAPTURE
    return cam


def points_of(cloud):
    return np.asarray(cloud.points)


def seven_values(cam):
    seven = points_of(cam.get_pcd_file(CAPTURE, POSE + [9.0]))
    np.testing.assert_array_equal(seven, points_of(cam.get_pcd_file("six.pcd", POSE)))


def radians(cam):
    turned = points_of(cam.get_pcd_file(CAPTURE, POSE[:3] + list(np.radians(POSE[3:]))))
    seen = np.isfinite(turned).all(axis=1)
    moved = np.linalg.norm(turned[seen] - points_of(cam.get_pcd_file("degrees.pcd", POSE))[seen],
                           axis=1)
    assert np.median(moved) > 100.0


def unescaped_drive_path(cam):
    cam.get_pcd_file("c:\aaa.pcd", POSE)
    assert os.listdir(".") == ["c:\x07aa.pcd"]


def no_capture_library(cam):
    result = run_python("import camera_api", path=())
    if result.returncode == 0:
        pytest.skip("a capture library 'sources' is importable here")
    return result.stderr.strip().splitlines()[-1]


def before_set_config(cam, monkeypatch):
    monkeypatch.setattr(camera_api, "ry", load_simulator())
    camera_api.camera().get_pcd_file(CAPTURE, POSE)


def a_folder(cam, library):
    os.mkdir("captures")
    library.next_file = "captures"
    cam.get_pcd_file("captures", POSE)


def no_point_cloud(cam):
    Path(CAPTURE).write_bytes(b"")
    cam.get_pcd_file(CAPTURE, POSE)


class FullDisk:
    """A file opened for writing on a disk with `room` bytes left: a write
    past them writes what fits and raises ENOSPC, as os.write does."""

    def __init__(self, file, room):
        self.file, self.room = file, room

    def write(self, data):
        fits = min(len(data), self.room)
        self.file.write(bytes(data[:fits]))
        self.room -= fits
        if fits < len(data):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return fits

    def __getattr__(self, name):
        return getattr(self.file, name)


def disk_full(cam, monkeypatch, both_routes):
    if both_routes == "open3d":
        # Open3D's writer reports success for the file the full disk cut short.
        monkeypatch.setattr(camera_api, "o3d", Forward(o3d, io=Forward(
            o3d.io, write_point_cloud=fake_writer("cut short"))))
    else:
        # The native writer writes through io.open: room for its header and
        # a few points.
        real_open = io.open

        def open_on_full_disk(file, mode="r", *args, **kwargs):
            opened = real_open(file, mode, *args, **kwargs)
            return FullDisk(opened, 400) if "w" in mode else opened
        monkeypatch.setattr(io, "open", open_on_full_disk)
    captured = Path(CAPTURE).read_bytes()
    try:
        cam.get_pcd_file(CAPTURE, POSE)
    finally:
        assert Path(CAPTURE).read_bytes() == captured


def into_missing_folder(cam):
    cam.get_pcd_file("captures/capture.pcd", POSE)


def set_then_capture(matrix):
    def case(cam):
        cam.set_eye_hand_matrix(matrix)
        cam.get_pcd_file(CAPTURE, POSE)
    return case


# README row: (device, what the user does; it raises, returns the last line
# of a process's error output, or returns None for no error). Each runs on
# both routes (both_routes): a row must hold whichever the capture takes.
CASES = {
    "A pose of five values": ("simulator", lambda cam: cam.get_pcd_file(CAPTURE, POSE[:5])),
    "A pose of seven values": ("simulator", seven_values),
    "A pose with its angles in radians": ("simulator", radians),
    "A pose or hand-eye matrix with NaN or an infinity in it":
        ("simulator", lambda cam: cam.get_pcd_file(CAPTURE, [np.nan] + POSE[1:])),
    "A 3 x 3 hand-eye matrix (the rotation alone)": ("simulator", set_then_capture(np.eye(3))),
    '`extra_position="250"` (a string)':
        ("simulator", lambda cam: cam.get_pcd_file(CAPTURE, POSE, "250")),
    "`extra_position=None`": ("simulator", lambda cam: cam.get_pcd_file(CAPTURE, POSE, None)),
    "`cvt_points` given a list of points":
        ("simulator", lambda cam: cam.cvt_points(POSE, [[0.0, 0.0, 800.0]])),
    "`cvt_points` given one point as a 1-D array (`np.array([x, y, z])`)":
        ("simulator", lambda cam: cam.cvt_points(POSE, np.array([0.0, 0.0, 800.0]))),
    "`import camera_api` with no capture library installed": ("simulator", no_capture_library),
    "`simulated.activate()` after another `sources` was imported":
        # The tests' own recording stand-in is imported as `sources`.
        ("simulator", lambda cam: simulated.activate()),
    "A capture before `cam.set_config()` (simulated device)": ("simulator", before_set_config),
    "A capture name that does not end in `.pcd` (simulated device)":
        ("simulator", lambda cam: cam.get_pcd_file("capture.ply", POSE)),
    "A capture into a folder that does not exist (simulated device)":
        ("simulator", into_missing_folder),
    '`"c:\\aaa.pcd"` as a plain string in a script': ("simulator", unescaped_drive_path),
    "The capture library names a file that does not exist":
        ("stand-in", lambda cam: os.remove(CAPTURE) or cam.get_pcd_file(CAPTURE, POSE)),
    "The capture library names a folder": ("stand-in", a_folder),
    "The capture file holds no point cloud": ("stand-in", no_point_cloud),
    "The disk fills during the write-back": ("stand-in", disk_full),
}


def test_every_row_of_the_table_of_errors_is_checked():
    assert ROWS, "no table of errors found in the README"
    assert not set(ROWS) - set(CASES), "rows of the README's table that nothing here produces"
    assert not set(CASES) - set(ROWS), "cases here for rows the README's table no longer has"


def as_pattern(shown):
    """The README's message as a pattern: "…" stands for what varies."""
    return "".join(".+?" if part == "…" else re.escape(part) for part in re.split("(…)", shown))


@pytest.mark.parametrize("row", sorted(ROWS))
def test_table_of_errors_gives_the_real_exception(row, both_routes, request, capfd):
    if row not in CASES:
        pytest.fail("the README's row %r has no case here that produces it" % row, pytrace=False)
    device, case = CASES[row]
    cam = request.getfixturevalue("on_simulator" if device == "simulator" else "on_stand_in")
    if row.startswith("`\"c:") and os.name == "nt":
        pytest.skip("on Windows the capture library is given a name it cannot write")
    names = case.__code__.co_varnames[:case.__code__.co_argcount]
    arguments = {name: request.getfixturevalue(name) for name in names[1:]}
    try:
        got = case(cam, **arguments)
    except AssertionError:
        raise
    except Exception as exc:  # the row's exception, whatever it is
        got = "%s: %s" % (type(exc).__qualname__, exc)  # as a traceback names it
    shown = ROWS[row]
    # Open3D's console output (its warnings, in ANSI colours) is not what
    # the table promises: the error says it all.
    printed = capfd.readouterr()
    assert "[Open3D" not in printed.out + printed.err, (row, printed)
    if shown == "no error":
        assert got is None, (row, got)
        return
    assert got is not None and re.fullmatch(as_pattern(shown), got), (row, got)
    # What the conversion refused leaves the capture as the capture library
    # wrote it: in the camera frame (the write-back's failure checks that
    # itself).
    if device == "simulator" and os.path.exists(CAPTURE):
        camera_api.ry.get_pcd_file("as_captured.pcd")
        assert Path(CAPTURE).read_bytes() == Path("as_captured.pcd").read_bytes(), row
