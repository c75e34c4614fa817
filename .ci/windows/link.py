"""Step 5: the mingw objects linked into one .pyd for each module that
CMakeLists.txt builds (python_add_library: its name, its sources), against
an import library made from the functions and data the 3.9 headers declare
exported: each must export its own PyInit_<name> alone and import only from
python39.dll, KERNEL32 and the C runtime."""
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


def cmake_modules(tree):
    """[(name, [source paths], install folder)] of the modules CMakeLists.txt
    builds with python_add_library, in its order; the install folder is its
    install(TARGETS ...) DESTINATION ("." for site-packages itself). A .cpp
    under src/ that no module names (a planted one) is linked into the first,
    so that nothing under src/ goes unlinked."""
    text = re.sub(r"#.*", "", (tree / "CMakeLists.txt").read_text())
    modules = []
    for m in re.finditer(r"python_add_library\s*\(([^)]*)\)", text):
        args = m.group(1).split()
        install = re.search(r"install\s*\(\s*TARGETS\s+%s\b[^)]*?\bDESTINATION\s+(\S+)"
                            % re.escape(args[0]), text)
        modules.append((args[0], [tree / a for a in args[1:] if a.endswith(".cpp")],
                        install.group(1) if install else "."))
    named = {s for _, sources, _ in modules for s in sources}
    if modules:
        modules[0][1].extend(p for p in sorted((tree / "src").rglob("*.cpp")) if p not in named)
    return modules


def link_and_inspect(tools, python_library, objects, pyd, libraries=(), module="camera_api"):
    """Links the module named `module`, with `libraries` (linker options)
    ahead of mingw's own; returns (findings, exported names, imported
    DLLs)."""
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
    if names != ["PyInit_" + module]:
        findings.append((pyd.name, "exports %s; PyInit_%s alone is expected"
                         % (", ".join(names) or "nothing", module)))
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


def module_file(name):
    return "%s.cp39-win_amd64.pyd" % name


def mingw_modules(tree, tools, include, python_library, compiler, folder, flags=(), libraries=()):
    """Builds each module from tree's sources with mingw g++ alone (`flags`
    added) into folder, linked as step 5 links it (`libraries` as there).
    Returns (findings, [(.pyd, install folder, imported DLLs)])."""
    findings, objects, _, _ = compile_all(tree, tools, include, compiler, flags, only="mingw g++")
    if findings:
        return findings, []
    built = []
    for name, sources, destination in cmake_modules(tree):
        pyd = folder / module_file(name)
        linked, _, dlls = link_and_inspect(tools, python_library,
                                           [objects["mingw g++"][s] for s in sources], pyd,
                                           libraries, module=name)
        findings += linked
        built.append((pyd, destination, dlls))
    return findings, built
