"""The self-test: each planted fault must be caught, and a plant of correct
code must add no finding."""
import shutil

from .checks import check
from .common import ROOT, CannotRun, say

PLANTS = [
    # (name, what is planted, files to add under src/, extra mingw flags,
    #  CMakeLists edit, what a finding must say; None: nothing may be found)
    ("posix-branch", "usleep() and <unistd.h> in the #else of #ifdef _WIN32 (no fault)",
     {"planted.cpp": "#ifdef _WIN32\n#include <windows.h>\n#else\n#include <unistd.h>\n#endif\n"
                     "void planted_wait() {\n#ifdef _WIN32\n    Sleep(50);\n#else\n"
                     "    usleep(50000);\n#endif\n}\n"}, (), None, None),
    ("posix-header", "#include <unistd.h>",
     {"planted.cpp": "#include <unistd.h>\nint planted() { return 0; }\n"}, (), None,
     "POSIX-only header <unistd.h>"),
    ("usleep-in-win32-branch", "usleep() in an #ifdef _WIN32 branch",
     {"planted.cpp": "#ifdef _WIN32\n#include <windows.h>\n#endif\nvoid planted_wait() {\n"
                     "#ifdef _WIN32\n    usleep(50000);\n#endif\n}\n"}, (), None,
     "POSIX-only call usleep()"),
    ("gnu-attribute", "__attribute__((noinline))",
     {"planted.cpp": "__attribute__((noinline)) int planted(int x) { return x + 1; }\n"}, (), None,
     "GNU attribute"),
    ("gcc-builtin", "__builtin_expect",
     {"planted.cpp": "int planted(long x) { return __builtin_expect(x, 0) ? 1 : 0; }\n"}, (), None,
     "GCC builtin"),
    ("compiler-identity", "#ifdef __GNUC__",
     {"planted.cpp": "#ifdef __GNUC__\nint planted() { return 1; }\n#else\n"
                     "int planted() { return 2; }\n#endif\n"}, (), None,
     "test of a compiler's identity"),
    ("vla-in-msvc-branch", "a variable-length array under #ifdef _MSC_VER",
     {"planted.cpp": "#include <cstddef>\nint planted(std::size_t n) {\n#ifdef _MSC_VER\n"
                     "    char buffer[n];\n    buffer[0] = 1;\n    return buffer[0];\n#else\n"
                     "    return static_cast<int>(n);\n#endif\n}\n"}, (), None,
     "variable length array"),
    ("assignment-in-condition", "if (!(p = std::getenv(...)))",
     {"planted.cpp": "#include <cstdlib>\nint planted() {\n    const char* p;\n"
                     "    if (!(p = std::getenv(\"HOME\"))) return 0;\n    return p[0];\n}\n"},
     (), None, "C4706"),
    ("hidden-declaration", "a local hiding another (MSVC C4456)",
     {"planted.cpp": "int planted(int n) {\n    int total = 0;\n    for (int i = 0; i < n; ++i) {\n"
                     "        int total = i;\n        (void)total;\n    }\n    return total;\n}\n"},
     (), None, "shadows a local variable"),
    ("size-to-int", "int n = std::strlen(s) (MSVC C4267)",
     {"planted.cpp": "#include <cstring>\nint planted(const char* s) {\n"
                     "    int n = std::strlen(s);\n    return n;\n}\n"},
     (), None, "implicit conversion loses integer precision"),
    ("api-newer-than-3.9", "Py_NewRef (CPython 3.10)",
     {"planted.cpp": "#include <Python.h>\nPyObject* planted(PyObject* o) { return Py_NewRef(o); }\n"},
     (), None, "Py_NewRef"),
    ("extra-export", "a second exported symbol",
     {"planted.cpp": "extern \"C\" __declspec(dllexport) int planted_version() { return 1; }\n"},
     (), None, "exports PyInit_camera_api, planted_version"),
    ("extra-import", "MessageBeep() from USER32",
     {"planted.cpp": "#include <windows.h>\nint planted() { return MessageBeep(0) ? 1 : 0; }\n"},
     (), None, "imports from USER32.dll"),
    ("docstring-not-utf8", "a documentation string saved in GB18030",
     {"planted.cpp": "const char* planted_doc = \"\u8bbe\u7f6e\u624b\u773c\u77e9\u9635\";\n".encode(
         "gb18030")}, (), None, "not valid UTF-8"),
    ("docstring-transcoded", "mingw g++ told to store strings in GB18030 (-fexec-charset)",
     {}, ("-fexec-charset=GB18030",), None, "not byte-exact UTF-8 in the mingw g++ object"),
    ("no-utf8-option", "/utf-8 removed from the MSVC options in CMakeLists.txt",
     {}, (), ("/W4 /utf-8", "/W4"), "the MSVC options lack /utf-8"),
    ("no-avx2-option", "/arch:AVX2 removed from the AVX2 kernel's options in CMakeLists.txt",
     {}, (), ("/arch:AVX2;", ""), "compile this file for AVX2"),
    ("no-ms-win64", "mingw g++ without -DMS_WIN64",
     {}, ("-UMS_WIN64",), None, "pyconfig.h takes pointers to be another size"),
]


def self_test(tools, include, python_library, compiler, work, baseline):
    """Plants each fault in a copy of the checkout and runs the whole check on
    it: a finding that the checkout itself (baseline) does not have must name
    the fault, and a plant of correct code must add none. Returns the number
    of plants that went wrong."""
    missed = 0
    for name, what, files, extra, cmake_edit, expected in PLANTS:
        tree = work / ("plant-" + name)
        shutil.copytree(ROOT / "src", tree / "src")
        shutil.copy2(ROOT / "CMakeLists.txt", tree / "CMakeLists.txt")
        for relative, content in files.items():
            target = tree / "src" / "planted" / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content.encode() if isinstance(content, str) else content)
        if cmake_edit:
            cmake = tree / "CMakeLists.txt"
            text = cmake.read_text()
            if cmake_edit[0] not in text:
                say("self-test", name, "cannot plant: %r not in CMakeLists.txt" % cmake_edit[0])
                missed += 1
                continue
            cmake.write_text(text.replace(cmake_edit[0], cmake_edit[1]))
        try:
            findings = check(tree, tools, include, python_library, compiler, tree, extra,
                             quiet=True)
        except CannotRun as e:
            findings = [("check", str(e))]
        new = [(w, t) for w, t in findings if (w, t) not in baseline]
        hits = [(w, t) for w, t in new if expected in t] if expected else []
        if expected is None:
            if new:
                missed += 1
                say("self-test", "FALSE ALARM on %s (%s)" % (name, what), new)
            else:
                say("self-test", "accepted %s (%s)" % (name, what), "no finding")
        elif hits:
            where, text = hits[0]
            first = next(l.strip() for l in text.splitlines() if expected in l)
            say("self-test", "caught %s (%s)" % (name, what), "%s: %s" % (where, first))
        else:
            missed += 1
            say("self-test", "MISSED %s (%s)" % (name, what),
                "no finding says %r; found: %s" % (expected, findings or "nothing"))
        shutil.rmtree(tree)
    return missed
