""".ci/windows-run: the module built for win-amd64 with the C runtime's
maths, and the tests and the main job run on the Windows interpreter under
Wine, as a user without root rights (see that script's docstring for the
usage and the steps)."""
import argparse
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import common
from .build import Compiler
from .checks import report
from .common import ROOT, CannotRun, indent, say
from .drivers import DRIVERS_VARIABLE, build_drivers
from .headers import fetch_headers
from .interpreter import EMBED_FILE, EMBED_VERSION, cache_folder, downloads, install_project, \
    unpack_interpreter
from .link import mingw_modules, python39_import_library
from .shards import run_shards
from .tools import ensure_locale, ensure_tools, ensure_wine
from .wheel import build_wheel, check_wheel

PREFIX = "windows-run"
# Who runs the tests when this runs as root: a user that exists on every
# Debian machine.
USER = "nobody"
# Wine without the prompts to install Mono and Gecko, and without its
# debugging chatter on stderr.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
# --code-page: the ANSI code page -> the Unix locale that gives it to Wine.
CODE_PAGES = {"1252": "C.UTF-8", "936": "zh_CN.UTF-8", "932": "ja_JP.UTF-8"}
# Which code page the tests are to find themselves under (tests/test_names.py).
EXPECT_ACP_VARIABLE = "CAMERA_API_EXPECT_ACP"


# ---------------------------------------------------------------------------
# 4. The module

# The C runtime's maths, as an MSVC build calls it and as numpy does on
# Windows: CPython 3.9 for Windows links the UCRT, whose maths is
# api-ms-win-crt-math. Debian's mingw-w64 has no UCRT build of its own
# runtime, and its libmingwex, linked before the C runtime, brings cos and
# sin of its own (the x87's, off by ulps near multiples of pi / 2 and far
# off for large angles) and an fma that rounds twice. So these come from the
# UCRT through an import library of their own, and g++ is told not to merge
# a sin and a cos of one angle into mingwex's sincos, which the UCRT lacks.
CRT_MATH_DLL = "api-ms-win-crt-math-l1-1-0.dll"
CRT_MATH = ("acos asin atan atan2 cbrt ceil cos cosh exp exp2 expm1 floor fma fmod hypot "
            "log log10 log1p log2 nearbyint pow remainder rint round sin sinh sqrt tan tanh "
            "trunc").split()
CRT_MATH_FLAGS = ["-fno-builtin-sin", "-fno-builtin-cos"]
# The C runtime's text to number conversions, for the same reason: in C++,
# mingw-w64's headers send strtod and strtof to its own __mingw_strtod and
# __mingw_strtof, which read "nan" as 0x7ff8000000000000 where the UCRT's,
# which an MSVC build and Open3D's Windows build call, reads
# 0x7fffffffffffffff (Wine's UCRT, as the tables saw it); the values
# themselves agree. Their import library names them as the headers call
# them (NAME == the UCRT's name).
CRT_CONVERT_DLL = "api-ms-win-crt-convert-l1-1-0.dll"
CRT_CONVERT = {"__mingw_strtod": "strtod", "__mingw_strtof": "strtof"}


def crt_libraries(tools, work):
    """Import libraries of the UCRT's maths and conversions, to link ahead
    of mingw-w64's own; gives their paths."""
    libraries = []
    for name, dll, exports in (("crt-math", CRT_MATH_DLL, {f: f for f in CRT_MATH}),
                               ("crt-convert", CRT_CONVERT_DLL, CRT_CONVERT)):
        definition = work / (name + ".def")
        definition.write_text("LIBRARY %s\nEXPORTS\n%s" % (dll, "".join(
            (called if called == real else "%s == %s" % (called, real)) + "\n"
            for called, real in exports.items())))
        library = work / ("lib%s.a" % name)
        subprocess.run([tools["x86_64-w64-mingw32-dlltool"], "-d", str(definition), "-l",
                        str(library), "-D", dll], check=True)
        libraries.append(str(library))
    return libraries


def build_modules(tree, tools, work):
    """The .pyd of each module from tree's sources, with the C runtime's
    maths and conversions, and the native test drivers beside them built the
    same way; gives ([(path, install folder, imported DLLs)], the drivers'
    folder, {driver: imported DLLs})."""
    include = fetch_headers(tools, work)
    python_library = python39_import_library(tools, include, work)
    compiler = Compiler(work)
    runtime = crt_libraries(tools, work)
    findings, built = mingw_modules(tree, tools, include, python_library, compiler, work,
                                    CRT_MATH_FLAGS, runtime)
    if findings:
        report(findings)
        raise CannotRun("the modules do not build for win-amd64")
    drivers = work / "drivers"
    drivers.mkdir()
    driver_dlls = build_drivers(tree, tools, include, compiler, drivers, CRT_MATH_FLAGS, runtime,
                                [CRT_MATH_DLL, CRT_CONVERT_DLL])
    return built, drivers, driver_dlls


# ---------------------------------------------------------------------------
# 5. Running it

class Windows:
    """The interpreter run under Wine, as `user` (None: as this process's
    user) with a Wine prefix of its own."""

    def __init__(self, wine, wineserver, python, work, user):
        self.wine, self.wineserver, self.python, self.user = wine, wineserver, python, user
        self.home = work / ("home-" + (user.pw_name if user else "self"))
        self.home.mkdir()
        self.prefix = self.home / "wine"
        self.env = dict(os.environ, **WINE_ENV, WINEPREFIX=str(self.prefix), HOME=str(self.home))
        self.env.pop("PYTHONPATH", None)
        self.env.pop("PYTHONHOME", None)
        if user:
            self.env.update(USER=user.pw_name, LOGNAME=user.pw_name)
            os.chown(self.home, user.pw_uid, user.pw_gid)

    def command(self, args, program=None):
        drop = ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid),
                "--clear-groups"] if self.user else []
        return drop + [program or self.wine] + args

    def boot(self):
        result = subprocess.run(self.command(["wineboot", "-i"]), env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.wait()
        drive = self.prefix / "drive_c"
        if result.returncode != 0 or not drive.is_dir():
            raise CannotRun("wineboot failed:\n" + indent(result.stdout + result.stderr))
        if self.user:
            # A standard user may not create files in a drive's root folder.
            os.chown(drive, 0, 0)
            os.chmod(drive, 0o755)

    def wait(self):
        """Waits until the prefix's wineserver has ended (all its programs)."""
        subprocess.run(self.command(["-w"], program=self.wineserver), env=self.env,
                       stdin=subprocess.DEVNULL)

    def windows_path(self, path):
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    def run(self, args, cwd, env=None, stream=False):
        """Runs python.exe with args (env's None values unset); gives
        (status, output)."""
        full = {k: v for k, v in dict(self.env, **(env or {})).items() if v is not None}
        process = subprocess.Popen(self.command([str(self.python), *args]), cwd=cwd,
                                   env=full, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace")
        lines = []
        for line in process.stdout:
            lines.append(line)
            if stream:
                sys.stdout.write(line)
                sys.stdout.flush()
        return process.wait(), "".join(lines)


def copy_tests(tree, target, owner):
    """The tests and what they read of the checkout, in a folder the test
    user may write to (pytest's and hypothesis's caches, the tests' own
    files)."""
    for name in ("tests", "src", "python", ".ci", "docs", "examples"):
        shutil.copytree(tree / name, target / name, ignore=shutil.ignore_patterns(
            "__pycache__", ".hypothesis", "*.pcd"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy2(tree / name, target / name)
    if owner:
        for folder, dirs, files in os.walk(target):
            os.chown(folder, owner.pw_uid, owner.pw_gid)
            for name in files:
                os.chown(os.path.join(folder, name), owner.pw_uid, owner.pw_gid)


SUMMARY = re.compile(r"^=* ?(\d+ (?:passed|failed|skipped|error|errors|deselected|xfailed|xpassed|"
                     r"warnings?)\b.*) in [\d.]+s", re.M)


def skip_reasons(output):
    """[(reason, number of tests)] from pytest's -rs lines, most first."""
    counts = {}
    for m in re.finditer(r"^SKIPPED \[(\d+)\] \S+?:\d+: (.*)$", output, re.M):
        counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
    return sorted(counts.items(), key=lambda item: (-item[1], item[0]))


def locale_env(code_page):
    """The environment that puts Wine under `code_page`: LANG, and no LC_*
    that would override it."""
    env = {k: None for k in os.environ if k.startswith("LC_")}
    env.update(LANG=CODE_PAGES[code_page], **{EXPECT_ACP_VARIABLE: code_page})
    return env


def code_page_seen(windows, cwd, env):
    """GetACP() inside Wine under env, or None when it says nothing."""
    status, output = windows.run(["-c", "import ctypes; print(ctypes.windll.kernel32.GetACP())"],
                                 cwd=cwd, env=env)
    windows.wait()
    found = re.findall(r"^(\d+)\s*$", output, re.M)
    return int(found[-1]) if status == 0 and found else None


def run_tests(windows, checkout, env, pytest_args, user):
    """pytest with pytest_args on the Windows interpreter; gives whether it
    failed."""
    say("tests", "pytest %s, as %s, in %s" % (" ".join(pytest_args),
        user.pw_name if user else "this user", checkout))
    status, output = windows.run(["-m", "pytest", "-p", "no:cacheprovider", *pytest_args],
                                 cwd=checkout, env=env, stream=True)
    summary = SUMMARY.findall(output)
    say("tests", "%s (status %d)" % (summary[-1] if summary else "no summary", status))
    for reason, count in skip_reasons(output):
        say("skipped", "%d: %s" % (count, reason))
    windows.wait()
    return status != 0


def main_job(windows, work, linux_python):
    """Runs the main job on Windows and on Linux, each in a folder of its
    own; compares the captures' bytes. Gives the number of findings."""
    # The simulated device writes the drive-root path c:\\aaa.pcd, where a
    # standard user may make no file, into the current folder.
    folder = work / "windows-job"
    folder.mkdir()
    if windows.user:
        os.chown(folder, windows.user.pw_uid, windows.user.pw_gid)
    status, output = windows.run(["-m", "camera_api_tools", "run", "--simulated"], cwd=folder)
    say("main job on Windows", output.strip())
    if status != 0:
        say("main job on Windows", "FAILED with status %d" % status)
        return 1
    capture = folder / "aaa.pcd"
    if not capture.is_file():
        say("main job on Windows", "left no %s" % capture)
        return 1
    if not linux_python:
        say("main job", "not compared with Linux: no --linux-python given")
        return 0
    out = work / "linux-job"
    linux_python = os.path.abspath(shutil.which(linux_python) or linux_python)
    result = subprocess.run([linux_python, "-m", "camera_api_tools", "run", "--simulated",
                             "--out", str(out)], capture_output=True, text=True, cwd=work)
    linux = sorted(out.glob("*.pcd"))
    if result.returncode != 0 or len(linux) != 1:
        say("main job on Linux", "FAILED: %s" % (result.stdout + result.stderr).strip())
        return 1
    same = capture.read_bytes() == linux[0].read_bytes()
    say("main job", "%s: %d bytes on Windows, %d on Linux: %s" % (
        linux[0].name, capture.stat().st_size, linux[0].stat().st_size,
        "the same bytes" if same else "DIFFERENT bytes"))
    return 0 if same else 1


def main(doc):
    """Sets up and runs it all; doc: the usage text, whose first line --help
    shows. Gives the exit status."""
    common.PREFIX = PREFIX
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--tree", type=Path, default=ROOT,
                        help="the checkout whose sources and tests to run (default: this one)")
    parser.add_argument("--linux-python", metavar="PYTHON",
                        help="a Linux Python with the module installed, for the main job's "
                             "comparison")
    parser.add_argument("--job", action="store_true",
                        help="run the main job after the tests chosen with --tests too")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder and say how to run its interpreter")
    parser.add_argument("--code-page", action="append", choices=sorted(CODE_PAGES),
                        metavar="CP",
                        help="run the tests under this ANSI code page (%s), each given once, "
                             "in turn; LANG set to its locale (generated when missing), "
                             "LC_ALL unset, and GetACP() checked first"
                             % ", ".join("%s: %s" % kv for kv in sorted(CODE_PAGES.items())))
    parser.add_argument("--wheel", type=Path, metavar="DIR",
                        help="also build the win_amd64 wheel into DIR, install it with pip into "
                             "a clean interpreter and run the main job from it")
    parser.add_argument("--shards", type=int, default=1, metavar="N",
                        help="share the whole suite's test files among N pytest runs at once, "
                             "each with a Wine prefix of its own")
    parser.add_argument("--tests", nargs=argparse.REMAINDER, metavar="ARGS",
                        help="run pytest with these arguments only (paths relative to the tree), "
                             "and not the main job")
    args = parser.parse_args()
    tree = args.tree.resolve()
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="windows-run-"))
    os.chmod(work, 0o755)
    try:
        try:
            tools = ensure_tools()
            for code_page in args.code_page or ():
                ensure_locale(CODE_PAGES[code_page])
            wine, wineserver, wine_version = ensure_wine()
            say("wine", wine_version)
            cache = cache_folder()
            sdist, wheels = downloads(cache)
            say("downloads", "%s and %d wheels, verified, in %s (%.0f s)"
                % (EMBED_FILE, len(wheels), cache, time.monotonic() - started))
            built, drivers, driver_dlls = build_modules(tree, tools, work)
            for pyd, _, dlls in built:
                say(pyd.name, "built with mingw-w64 g++; imports from %s" % ", ".join(dlls))
            for name, imported in driver_dlls.items():
                say("driver %s.exe" % name, "built the same way; imports from %s"
                    % ", ".join(imported))
            python_folder = work / "python"
            site = unpack_interpreter(sdist, wheels, python_folder)
            install_project(tree, [(pyd, folder) for pyd, folder, _ in built], site)
            say("interpreter", "CPython %s for win-amd64 with %d wheels (%.0f s)"
                % (EMBED_VERSION, len(wheels), time.monotonic() - started))
            user = pwd.getpwnam(USER) if os.geteuid() == 0 else None
            windows = Windows(wine, wineserver, python_folder / "python.exe", work, user)
            windows.boot()
        except CannotRun as e:
            say("cannot run", e)
            return 2

        checkout = work / "tree"
        checkout.mkdir()
        copy_tests(tree, checkout, user)
        samples = tree.parent / "shared" / "data" / "pcd"
        env = {"CAMERA_API_SAMPLES": windows.windows_path(samples)} if samples.is_dir() else {}
        # The kernel tables run on the drivers just built: Windows has no
        # compiler of its own for the tests to build them with.
        env[DRIVERS_VARIABLE] = windows.windows_path(drivers)
        pytest_args = args.tests if args.tests is not None else ["tests"]
        failed = False
        if not args.code_page:
            if args.shards > 1 and args.tests is None:
                say("tests", "pytest %s, as %s, in %d shards" % (" ".join(pytest_args),
                    user.pw_name if user else "this user", args.shards))
                status, output = run_shards(windows, tree, work, env, args.shards, copy_tests)
                summary = SUMMARY.findall(output)
                failed = status != 0
                say("tests", "%s (status %d)" % ("; ".join(summary) if summary else "no summary",
                                                 status))
                for reason, count in skip_reasons(output):
                    say("skipped", "%d: %s" % (count, reason))
            else:
                failed = run_tests(windows, checkout, env, pytest_args, user)
        for code_page in dict.fromkeys(args.code_page or ()):
            under = dict(env, **locale_env(code_page))
            seen = code_page_seen(windows, checkout, under)
            say("code page %s" % code_page, "LANG=%s, LC_ALL unset: GetACP() = %s"
                % (under["LANG"], seen))
            if seen != int(code_page):
                say("code page %s" % code_page, "FAILED: Wine is not under it; its tests not run")
                failed = True
                continue
            failed |= run_tests(windows, checkout, under, pytest_args, user)
        if args.tests is None or args.job:
            failed |= main_job(windows, work, args.linux_python) != 0
        if args.wheel:
            wheel = build_wheel(tree, [(pyd, folder) for pyd, folder, _ in built],
                                args.wheel.resolve())
            say("wheel", "%s built from the modules above" % wheel)
            try:
                failed |= check_wheel(windows, wheel, sdist, wheels, cache, work,
                                      work / "windows-job" / "aaa.pcd") != 0
            except CannotRun as e:
                say("wheel", "cannot run: %s" % e)
                failed = True
        windows.wait()
        say("FAILED" if failed else "passed", "%.0f s" % (time.monotonic() - started))
        if args.keep:
            say("kept", "its interpreter runs with: cd %s && %s %s </dev/null 2>&1 | cat"
                % (checkout, " ".join("%s=%s" % kv for kv in sorted(windows.env.items())
                                      if kv[0] in ("WINEPREFIX", "HOME", *WINE_ENV)),
                   " ".join(windows.command([str(windows.python), "ARGS"]))))
        return 1 if failed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
