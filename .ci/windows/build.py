"""Step 4: every .cpp file under src/, compiled twice as CMake would for
win-amd64: with mingw-w64 g++ (the project's GCC flags) and with clang in
MSVC mode (the project's MSVC flags), both read from CMakeLists.txt,
warnings as errors; and a probe compiled both ways that checks the pointer
sizes pyconfig.h assumes."""
import concurrent.futures
import hashlib
import os
import re
import subprocess
from pathlib import Path

from .common import CannotRun, indent

def cmake_flags(tree):
    """The C++ standard and the compile options CMakeLists.txt gives MSVC and
    the other compilers (CI builds with CAMERA_API_WERROR=ON, so its options
    count too; those of other options, such as the sanitizer build, do not),
    and the options it gives single sources on each side."""
    text = re.sub(r"#.*", "", (tree / "CMakeLists.txt").read_text())
    standard = re.search(r"set\s*\(\s*CMAKE_CXX_STANDARD\s+(\d+)\s*\)", text)
    extensions = re.search(r"set\s*\(\s*CMAKE_CXX_EXTENSIONS\s+(\w+)\s*\)", text)
    branches = {"msvc": [], "other": []}
    per_source = {"msvc": {}, "other": {}}  # path from the tree's root -> its own options
    current, depth = None, 0
    conditions = []  # of the if() blocks open inside the MSVC block
    for m in re.finditer(r"(\w+)\s*\(([^)]*)\)", text):
        command, args = m.group(1).lower(), m.group(2).split()
        if command == "if":
            depth += 1
            if args == ["MSVC"] and current is None:
                current, top = "msvc", depth
            elif current in branches:
                conditions.append(args)
        elif command == "else" and current == "msvc" and depth == top:
            current = "other"
        elif command == "endif":
            if current and depth == top:
                current = "done"
            elif current in branches and conditions:
                conditions.pop()
            depth -= 1
        elif command == "target_compile_options" and current in branches and all(
                c == ["CAMERA_API_WERROR"] for c in conditions):
            # The target (a name, or a foreach's ${variable}) is no option.
            branches[current] += [a for a in args[1:] if a not in ("PRIVATE", "PUBLIC", "INTERFACE")]
        elif command == "set_source_files_properties" and current in branches and not conditions:
            # set_source_files_properties(FILE... PROPERTIES COMPILE_OPTIONS "a;b")
            if "PROPERTIES" in args:
                at = args.index("PROPERTIES")
                properties = dict(zip(args[at + 1::2], args[at + 2::2]))
                if "COMPILE_OPTIONS" in properties:
                    options = properties["COMPILE_OPTIONS"].strip('"').split(";")
                    for name in args[:at]:
                        per_source[current].setdefault(name, []).extend(options)
    if not standard or not branches["msvc"] or not branches["other"]:
        raise CannotRun("CMakeLists.txt: no CMAKE_CXX_STANDARD or no if(MSVC) ... else() "
                        "block of target_compile_options")
    gnu_std = "c++" if extensions and extensions.group(1).upper() in ("OFF", "NO", "FALSE", "0") \
        else "gnu++"
    return standard.group(1), gnu_std, branches["msvc"], branches["other"], per_source


def compile_passes(tree, tools, include, extra_mingw=()):
    """The two compile passes: name -> (command for one file, object suffix)."""
    standard, gnu_std, msvc_options, other_options, per_source = cmake_flags(tree)
    # pid_t as a typedef of int, which declaring twice is no error.
    pid_t_header = Path(include).parent / "pid_t.h"
    pid_t_header.write_text("#pragma once\ntypedef int pid_t;\n")

    def own(side, source):
        """The options CMakeLists.txt gives this one source on that side."""
        try:
            name = Path(source).relative_to(tree).as_posix()
        except ValueError:
            return []
        return per_source[side].get(name, [])

    src = tree / "src"
    gcc = tools["x86_64-w64-mingw32-g++"]
    # As CMake builds the module on MinGW: Release flags, the target's
    # <name>_EXPORTS define, Python's headers as system headers. MS_WIN64: the
    # 3.9 pyconfig.h sets it only for MSVC, and without it takes pointers to
    # be 4 bytes.
    mingw = [gcc, "-DMS_WIN64", "-std=%s%s" % (gnu_std, standard), "-O3", "-DNDEBUG",
             "-Dcamera_api_EXPORTS", *other_options, *extra_mingw,
             "-I" + str(src), "-isystem", str(include)]
    # As CMake builds it with MSVC (Release, /MD, its default /EHsc /GR), here
    # through clang's MSVC driver. Debian has neither the Windows SDK nor
    # MSVC's C++ library, so mingw-w64's headers and libstdc++ stand in, and
    # they need: __GNUC__ (their GNU declarations parse in clang, their MSVC
    # ones do not), __declspec as a macro (what they test for it),
    # __STRICT_ANSI__ (what -std=c++17 means to libstdc++) and _PID_T_ (pid_t
    # is left to pyconfig.h, as MSVC's headers leave it; for a source without
    # Python.h, whose <memory> reaches mingw-w64's pthread.h as MSVC's does
    # not, a header forced in declares it). clang maps /W4 to
    # -Wall -Wextra, which leaves out warnings that MSVC gives at /W3 and /W4
    # and /WX makes errors: losing data in conversions (C4244, C4267) and
    # hidden declarations (C4456-C4459). MSVC rejects VLAs (C2131) and, in
    # C++17, designated initialisers (C7555), which clang only warns of under
    # -Wpedantic.
    clang_cl = [tools["clang"], "--driver-mode=cl", "--target=x86_64-pc-windows-msvc", "/nologo",
                "/std:c++%s" % standard, "/DWIN32", "/D_WINDOWS", "/EHsc", "/GR", "/O2", "/Ob2",
                "/DNDEBUG", "/MD", "/Dcamera_api_EXPORTS", *msvc_options,
                "-fgnuc-version=12", "-D__declspec(x)=__declspec(x)", "-D__STRICT_ANSI__",
                "-D_PID_T_", "/FI" + str(pid_t_header),
                "-Wshorten-64-to-32", "-Wimplicit-int-conversion", "-Wimplicit-float-conversion",
                "-Wshadow", "-Werror=vla", "-Werror=c++20-designator",
                *("-imsvc" + str(d) for d in tools["include"]), "-imsvc" + str(include),
                "/I" + str(src)]

    def mingw_cmd(source, obj):
        return mingw + own("other", source) + ["-c", str(source), "-o", str(obj)]

    def clang_cmd(source, obj):
        # "--": a path such as /work/... would otherwise read as an option.
        return clang_cl + own("msvc", source) + ["/c", "/Fo" + str(obj), "--", str(source)]

    return {"mingw g++": (mingw_cmd, ".o"), "clang MSVC mode": (clang_cmd, ".obj")}, msvc_options


PROBE = r"""
#include <Python.h>
#include <cstddef>
// What pyconfig.h assumes of the target must be what the compiler does.
static_assert(sizeof(void*) == 8, "not a 64-bit target");
static_assert(SIZEOF_VOID_P == sizeof(void*), "pyconfig.h takes pointers to be another size");
static_assert(SIZEOF_SIZE_T == sizeof(std::size_t), "pyconfig.h takes size_t to be another size");
static_assert(sizeof(Py_ssize_t) == sizeof(void*), "Py_ssize_t is not pointer-sized");
static_assert(SIZEOF_LONG == 4 && sizeof(long) == 4, "long is not 4 bytes, as on Windows");
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 9, "not CPython 3.9's headers");
"""


class Compiler:
    """Runs compiles in parallel; remembers objects by what went into them, so
    that the self-test recompiles only what a planted fault changed."""

    def __init__(self, work):
        self.cache = work / "objects"
        self.cache.mkdir(exist_ok=True)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4)

    def run(self, jobs):
        """jobs: [(label, command maker, suffix, source, key)] -> {label: (object or
        None, output)}."""
        def one(job):
            label, make, suffix, source, key = job
            obj = self.cache / (key + suffix)
            if obj.exists():
                return label, obj, ""
            partial = self.cache / (key + ".part" + suffix)
            result = subprocess.run(make(source, partial), capture_output=True, text=True,
                                    errors="replace")
            output = (result.stdout + result.stderr).strip()
            if result.returncode != 0 or not partial.exists():
                return label, None, output or "failed with status %d" % result.returncode
            partial.rename(obj)
            return label, obj, output
        return {label: (obj, out) for label, obj, out in self.pool.map(one, jobs)}


def key_of(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:32]


def compile_all(tree, tools, include, compiler, extra_mingw=(), only=None):
    """Compiles every .cpp under src/ (and the probe) both ways, or with the
    pass named `only`. Returns (findings, {pass: {source: object}}, msvc
    options, number of files)."""
    passes, msvc_options = compile_passes(tree, tools, include, extra_mingw)
    if only:
        passes = {only: passes[only]}
    sources = sorted((tree / "src").rglob("*.cpp"))
    headers = b"".join(p.relative_to(tree).as_posix().encode() + p.read_bytes()
                       for p in sorted((tree / "src").rglob("*")) if p.suffix in (".h", ".hpp"))
    probe = compiler.cache / "probe.cpp"
    probe.write_text(PROBE)
    jobs = []
    for name, (make, suffix) in passes.items():
        for source in sources + [probe]:
            # The tree's own path stays out of the key: a planted copy of the
            # checkout reuses the objects of the files it did not change.
            flags = [f.replace(str(tree), "TREE") for f in make(source, Path("OBJECT"))]
            key = key_of(name, flags, source.relative_to(tree) if source != probe else "probe",
                         source.read_bytes(), headers, include)
            jobs.append(((name, source), make, suffix, source, key))
    findings, objects = [], {name: {} for name in passes}
    for (name, source), (obj, output) in compiler.run(jobs).items():
        where = "probe" if source == probe else source.relative_to(tree)
        if obj is None or output:
            findings.append(("%s [%s]" % (where, name), "\n" + indent(output)))
        if obj is not None and source != probe:
            objects[name][source] = obj
    return findings, objects, msvc_options, len(sources)
