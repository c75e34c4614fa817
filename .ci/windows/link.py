"""Step 5: the mingw objects linked into a .pyd against an import library
made from the functions and data the 3.9 headers declare exported: it must
export PyInit_camera_api alone and import only from python39.dll, KERNEL32
and the C runtime."""
import re
import subprocess

from .build import compile_all
from .common import indent
from .headers import exported_names

C_RUNTIME = re.compile(r"^(msvcrt|ucrtbase|vcruntime140(_1)?|api-ms-win-crt-[a-z0-9-]+)\.dll$", re.I)
ALLOWED_IMPORTS = {"python39.dll", "kernel32.dll"}
# CMake's default libraries for a MinGW link; only those used are imported.
MINGW_LIBRARIES = ["-lkernel32", "-luser32", "-lgdi32", "-lwinspool", "-lshell32", "-lole32",
                   "-loleaut32", "-luuid", "-lcomdlg32", "-ladvapi32"]


def python39_import_library(tools, include, work):
    """An import library for python39.dll naming what the 3.9 headers declare
    exported, so that a name the DLL lacks fails the link."""
    functions, data = exported_names(include)
    definition = work / "python39.def"
    definition.write_text("LIBRARY python39.dll\nEXPORTS\n" + "".join(
        "%s\n" % name for name in sorted(functions)) + "".join(
        "%s DATA\n" % name for name in sorted(data)))
    library = work / "libpython39.a"
    subprocess.run([tools["x86_64-w64-mingw32-dlltool"], "-d", str(definition), "-l",
                    str(library), "-D", "python39.dll"], check=True)
    return library


def link_and_inspect(tools, python_library, objects, pyd, libraries=()):
    """Links the module, with `libraries` (linker options) ahead of mingw's
    own; returns (findings, exported names, imported DLLs)."""
    # Static: so that what the module itself needs shows, not the GNU
    # runtime's own DLLs, which an MSVC build does not have.
    command = [tools["x86_64-w64-mingw32-g++"], "-shared", "-static", "-O3", "-o", str(pyd),
               *map(str, objects), str(python_library), *libraries, *MINGW_LIBRARIES]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        return [("link [mingw g++]", "\n" + indent((result.stdout + result.stderr).strip()))], [], []
    findings = []
    readobj = tools["llvm-readobj"]
    exports = subprocess.run([readobj, "--coff-exports", str(pyd)], capture_output=True,
                             text=True, check=True).stdout
    names = re.findall(r"^\s*Name: (\S+)$", exports, re.M)
    if names != ["PyInit_camera_api"]:
        findings.append((pyd.name, "exports %s; PyInit_camera_api alone is expected"
                         % (", ".join(names) or "nothing")))
    imports = subprocess.run([readobj, "--coff-imports", str(pyd)], capture_output=True,
                             text=True, check=True).stdout
    dlls = re.findall(r"^\s*Name: (\S+\.dll)$", imports, re.M | re.I)
    for dll in dlls:
        if dll.lower() not in ALLOWED_IMPORTS and not C_RUNTIME.match(dll):
            used = re.search(r"Name: %s\n((?:.*\n)*?)\s*}" % re.escape(dll), imports)
            symbols = re.findall(r"Symbol: (\w+)", used.group(1)) if used else []
            findings.append((pyd.name, "imports from %s (%s): only python39.dll, KERNEL32 "
                             "and the C runtime are expected" % (dll, ", ".join(symbols[:8]))))
    if "python39.dll" not in [d.lower() for d in dlls]:
        findings.append((pyd.name, "imports nothing from python39.dll"))
    return findings, names, dlls


def mingw_module(tree, tools, include, python_library, compiler, pyd, flags=(), libraries=()):
    """Builds the module from tree's sources with mingw g++ alone (`flags`
    added), linked as step 5 links it (`libraries` as there). Returns
    (findings, imported DLLs)."""
    findings, objects, _, _ = compile_all(tree, tools, include, compiler, flags, only="mingw g++")
    if findings:
        return findings, []
    sources = sorted((tree / "src").rglob("*.cpp"))
    linked, _, dlls = link_and_inspect(tools, python_library,
                                       [objects["mingw g++"][s] for s in sources], pyd, libraries)
    return linked, dlls
