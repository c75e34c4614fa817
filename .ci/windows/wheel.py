"""Step 7 of .ci/windows-run (--wheel): the win_amd64 wheel made from the
.pyd files step 4 built, installed with pip by the Windows interpreter into
a clean site under Wine, and the main job run from it.

The wheel holds what the Linux build's wheel holds, laid out as a Windows
build would lay it: the modules, camera_api_tools, the type stubs, and a
.dist-info with METADATA (from pyproject.toml), WHEEL, entry_points.txt
(the console script) and a RECORD of every file's SHA256 and size.

The interpreter is a fresh copy of the embeddable CPython with `import site`
turned on in its python39._pth, as the full installer has site-packages on,
and nothing in Lib/site-packages. pip is pip's own wheel from PyPI (pinned
with its SHA256 below), run as `python pip-....whl/pip install`; the
dependencies come from the pinned wheels of .ci/windows-requirements.txt
(--no-index --find-links), so that nothing else is fetched."""
import base64
import copy
import hashlib
import io
import os
import shutil
import time
import tomllib
import zipfile

from .common import CannotRun, say
from .interpreter import file_sha256, pip_download, unpack_embeddable

PIP = "pip==25.2"
PIP_FILE = "pip-25.2-py3-none-any.whl"
PIP_SHA256 = "6d67a2b4e7f14d8b31b8b52648866fa717f45a1eb70e83002f4331d07e953717"
TAG = "cp39-cp39-win_amd64"
# A fixed time for every member: the same sources give the same wheel.
STAMP = (2020, 1, 1, 0, 0, 0)


def pip_wheel(cache):
    """pip's own wheel in the cache, verified, downloaded when missing."""
    folder = cache / "pip"
    wheel = folder / PIP_FILE
    if not wheel.is_file() or file_sha256(wheel) != PIP_SHA256:
        say("downloading", PIP)
        pip_download(["--only-binary=:all:", PIP], folder)
    if file_sha256(wheel) != PIP_SHA256:
        wheel.unlink()
        raise CannotRun("%s does not have the SHA256 %s" % (PIP_FILE, PIP_SHA256))
    return wheel


def metadata(tree, project):
    """METADATA (core metadata 2.4) of pyproject.toml's [project] table, as
    the Linux build writes it, the README as its description."""
    lines = ["Metadata-Version: 2.4", "Name: " + project["name"], "Version: " + project["version"],
             "Summary: " + project["description"], "License-Expression: " + project["license"]]
    lines += ["License-File: " + f for f in project.get("license-files", [])]
    lines += ["Classifier: " + c for c in project.get("classifiers", [])]
    lines.append("Requires-Python: " + project["requires-python"])
    lines += ["Requires-Dist: " + d for d in project.get("dependencies", [])]
    for extra, wanted in project.get("optional-dependencies", {}).items():
        lines.append("Provides-Extra: " + extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (d, extra) for d in wanted]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + (tree / project["readme"]).read_text(encoding="utf-8")


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def build_wheel(tree, modules, out):
    """The wheel of tree's package with modules ([(.pyd, folder from
    site-packages)]) in out; gives its path."""
    project = tomllib.loads((tree / "pyproject.toml").read_text())["project"]
    name, version = project["name"], project["version"]
    info = "%s-%s.dist-info" % (name, version)
    files = {}
    package = tree / "python" / "camera_api_tools"
    for path in sorted(package.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
            files["camera_api_tools/" + path.relative_to(package).as_posix()] = path.read_bytes()
    for pyd, folder in modules:
        files[(folder.strip("/.") + "/" if folder.strip("/.") else "") + pyd.name] = pyd.read_bytes()
    files["camera_api-stubs/__init__.pyi"] = (tree / "python" / "camera_api.pyi").read_bytes()
    files[info + "/METADATA"] = metadata(tree, project).encode("utf-8")
    files[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: camera_api .ci/windows-run\n"
                              "Root-Is-Purelib: false\nTag: %s\n" % TAG).encode()
    files[info + "/entry_points.txt"] = ("[console_scripts]\n" + "".join(
        "%s = %s\n" % kv for kv in project.get("scripts", {}).items())).encode()
    for licence in project.get("license-files", []):
        files[info + "/licenses/" + licence] = (tree / licence).read_bytes()
    record = "".join(record_line(n, d) for n, d in files.items()) + info + "/RECORD,,\n"
    files[info + "/RECORD"] = record.encode()
    out.mkdir(parents=True, exist_ok=True)
    wheel = out / ("%s-%s-%s.whl" % (name, version, TAG))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for member, data in files.items():
            entry = zipfile.ZipInfo(member, STAMP)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    wheel.write_bytes(buffer.getvalue())
    return wheel


def clean_interpreter(sdist, target, owner):
    """The embeddable CPython in target with site on in its ._pth and an
    empty site-packages, target owned by owner (who installs into it)."""
    unpack_embeddable(sdist, target)
    pth = target / "python39._pth"
    lines = pth.read_text().splitlines()
    if "#import site" not in lines:
        raise CannotRun("%s has no '#import site' line: %r" % (pth.name, lines))
    pth.write_text("\n".join("import site" if line == "#import site" else line
                             for line in lines) + "\n")
    (target / "Lib" / "site-packages").mkdir(parents=True)
    if owner:
        for folder, _, names in os.walk(target):
            os.chown(folder, owner.pw_uid, owner.pw_gid)
            for n in names:
                os.chown(os.path.join(folder, n), owner.pw_uid, owner.pw_gid)


def check_wheel(windows, wheel, sdist, wheels, cache, work, reference):
    """Installs wheel with pip into a clean interpreter and runs the main job
    from it, its capture compared with reference (the main job's on the test
    interpreter, or None). Gives the number of findings."""
    pip = pip_wheel(cache)
    # Readable by the test user: the cache may sit in a home only root enters.
    links = work / "wheel-links"
    links.mkdir()
    for path in [pip, wheel, *wheels]:
        shutil.copy2(path, links / path.name)
    target = work / "python-wheel"
    clean_interpreter(sdist, target, windows.user)
    site = target / "Lib" / "site-packages"
    # The same Wine prefix and user as the tests: the prefix knows nothing of
    # either interpreter, which are folders.
    installed = copy.copy(windows)
    installed.python = target / "python.exe"
    started = time.monotonic()
    status, output = installed.run(
        [installed.windows_path(links / pip.name) + "\\pip", "install", "--no-index",
         "--find-links", installed.windows_path(links), "--no-cache-dir",
         "--disable-pip-version-check", "--no-warn-script-location", "--progress-bar", "off",
         installed.windows_path(links / wheel.name)], cwd=work)
    last = [line for line in output.splitlines() if line.strip()][-1:] or ["no output"]
    say("wheel", "pip install %s: status %d (%.0f s): %s" % (wheel.name, status,
                                                            time.monotonic() - started, last[0]))
    if status != 0:
        say("wheel", "pip's output:\n" + output)
        return 1
    findings = 0
    job = work / "wheel-job"
    job.mkdir()
    if windows.user:
        os.chown(job, windows.user.pw_uid, windows.user.pw_gid)
    # Where the import finds the module: the site pip installed into, not
    # a tree or the test interpreter.
    status, output = installed.run(["-c", "from camera_api_tools import simulated; simulated.activate(); "
                                    "import camera_api, camera_api_tools; print(camera_api.__file__); "
                                    "print(camera_api_tools.__version__)"], cwd=job)
    lines = output.split()
    expected = installed.windows_path(site).lower()
    if status != 0 or len(lines) != 2 or not lines[0].lower().startswith(expected):
        say("wheel", "camera_api is not imported from %s: %s" % (expected, output.strip()))
        findings += 1
    else:
        say("wheel", "camera_api from %s, camera_api_tools %s" % (lines[0], lines[1]))
    status, output = installed.run(["-m", "camera_api_tools", "run", "--simulated"], cwd=job)
    say("wheel: main job", output.strip())
    capture = job / "aaa.pcd"
    if status != 0 or not capture.is_file():
        say("wheel: main job", "FAILED with status %d, %s" % (
            status, "a capture" if capture.is_file() else "no capture"))
        findings += 1
    elif reference is not None and reference.is_file():
        same = capture.read_bytes() == reference.read_bytes()
        say("wheel: main job", "%s the main job's on the test interpreter" % (
            "the same bytes as" if same else "DIFFERENT bytes from"))
        findings += not same
    # The console script pip made from the entry point.
    launcher = target / "Scripts" / "camera-api.exe"
    if not launcher.is_file():
        say("wheel", "pip made no %s" % launcher.relative_to(target))
        findings += 1
    else:
        installed.python = launcher
        status, output = installed.run(["--version"], cwd=job)
        say("wheel", "Scripts\\camera-api.exe --version: status %d: %s" % (status, output.strip()))
        findings += status != 0 or output.split()[-1:] != [lines[-1] if lines else "?"]
    installed.wait()
    return findings

