"""Step 4 of .ci/windows-run, second half: the native test drivers
(tests/native/*.cpp) built for win-amd64 as the module is, so that the
kernel tables run on the Windows build rather than skip there. Each driver's
own source is compiled with the module's mingw g++ command (the project's
GCC flags, warnings as errors, the C runtime's maths), the sources of src/
it drives are the module's own objects, with the options CMakeLists.txt
gives single sources (the AVX2 kernel's -mavx2 -ffp-contract=off), and the
link is the module's: static, the C runtime's maths and conversions ahead
of mingw-w64's. tests/conftest.py's compile_driver takes them from the
folder that CAMERA_API_NATIVE_DRIVERS names."""
import re
import subprocess

from .build import compile_all, compile_passes, key_of
from .common import CannotRun, indent

# name -> (its own source, the layers of src/ it is linked with), as
# tests/conftest.py builds them on Linux: the kernel driver runs the kernels
# and the file formats, the layers without Python; the version check's
# kernel is a header.
DRIVERS = {
    "kernels": ("tests/native/kernels.cpp", ("kernels", "formats")),
    "version_check": ("tests/native/version_check.cpp", ()),
}
DRIVERS_VARIABLE = "CAMERA_API_NATIVE_DRIVERS"


def build_drivers(tree, tools, include, compiler, folder, extra_mingw, libraries, runtime_dlls):
    """Builds every driver into folder as NAME.exe; gives {name: imported
    DLLs}. The kernel driver must import from each of runtime_dlls (the
    UCRT's maths and conversions), as the module does."""
    findings, objects, _, _ = compile_all(tree, tools, include, compiler, extra_mingw,
                                          only="mingw g++")
    if findings:
        raise CannotRun("the module's sources do not build for win-amd64")
    make, suffix = compile_passes(tree, tools, include, extra_mingw)[0]["mingw g++"]
    jobs = []
    for name, (source, _) in DRIVERS.items():
        path = tree / source
        flags = [f.replace(str(tree), "TREE") for f in make(path, "OBJECT")]
        headers = b"".join(p.read_bytes() for p in sorted((tree / "src").rglob("*.h")))
        jobs.append((name, make, suffix, path, key_of("driver", flags, source, path.read_bytes(),
                                                       headers, include)))
    built = compiler.run(jobs)
    imports = {}
    for name, (source, layers) in DRIVERS.items():
        main, output = built[name]
        if main is None or output:
            raise CannotRun("%s does not build for win-amd64:\n%s" % (source, indent(output)))
        linked = [main] + [obj for src, obj in sorted(objects["mingw g++"].items())
                           if src.parent.name in layers and src.parent.parent == tree / "src"]
        exe = folder / (name + ".exe")
        command = [tools["x86_64-w64-mingw32-g++"], "-static", "-O3", "-o", str(exe),
                   *map(str, linked), *libraries]
        result = subprocess.run(command, capture_output=True, text=True, errors="replace")
        if result.returncode != 0:
            raise CannotRun("%s does not link for win-amd64:\n%s"
                            % (exe.name, indent(result.stdout + result.stderr)))
        listing = subprocess.run([tools["llvm-readobj"], "--coff-imports", str(exe)],
                                 capture_output=True, text=True, check=True).stdout
        imports[name] = re.findall(r"^\s*Name: (\S+\.dll)$", listing, re.M | re.I)
        # The kernels call sin, cos and fma, the formats strtod and strtof:
        # from the C runtime, not from mingw-w64's own, or the tables prove
        # other functions than the module's.
        missing = [dll for dll in runtime_dlls if dll not in imports[name]]
        if name == "kernels" and missing:
            raise CannotRun("%s imports nothing from %s: %s"
                            % (exe.name, ", ".join(missing), ", ".join(imports[name])))
    return imports
