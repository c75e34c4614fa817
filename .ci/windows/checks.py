"""Step 6, the documentation strings: every string literal with non-ASCII
text must be valid UTF-8 in the source and appear byte for byte in both
compilers' objects; the MSVC flags must then include /utf-8. And the whole
check, steps 3 to 6 on one tree, and its report."""
from .build import compile_all
from .common import say
from .link import cmake_modules, link_and_inspect, module_file
from .scan import scan
from .source import joined_literals, lex, line_of

def check_strings(tree, objects, msvc_options):
    """Each string literal with non-ASCII text must be in the objects built from
    its file byte for byte as UTF-8. Returns (findings, number checked)."""
    findings, checked = [], 0
    for path in sorted((tree / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h", ".hpp"):
            continue
        try:
            text = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            continue  # the scan reports it
        code, literals = lex(text)
        for start, _, expected, non_ascii in joined_literals(code, literals):
            if not non_ascii:
                continue
            checked += 1
            where = "%s:%d" % (path.relative_to(tree), line_of(text, start))
            for name, built in objects.items():
                candidates = [built[path]] if path in built else list(built.values())
                if candidates and not any(expected in obj.read_bytes() for obj in candidates):
                    findings.append((where, "string literal is not byte-exact UTF-8 in the "
                                     "%s object (\"%s...\")" % (name, " ".join(expected.decode().split())[:12])))
    if checked and not any(o.lower() in ("/utf-8", "-utf-8") for o in msvc_options):
        findings.append(("CMakeLists.txt", "the MSVC options lack /utf-8, and %d string literals "
                         "hold non-ASCII text: MSVC would read them in the machine's code page"
                         % checked))
    return findings, checked


# ---------------------------------------------------------------------------
# The whole check

def check(tree, tools, include, python_library, compiler, work, extra_mingw=(), quiet=False):
    findings = scan(tree)
    compiled, objects, msvc_options, nfiles = compile_all(tree, tools, include, compiler,
                                                          extra_mingw)
    findings += compiled
    strings, nstrings = check_strings(tree, objects, msvc_options)
    findings += strings
    for name, sources, _ in cmake_modules(tree):
        mingw_objects = [objects["mingw g++"].get(s) for s in sources]
        if not all(mingw_objects):
            continue
        linked, exports, dlls = link_and_inspect(tools, python_library, mingw_objects,
                                                 work / module_file(name), module=name)
        findings += linked
        if not quiet and exports:
            say(module_file(name), "exports %s; imports from %s"
                % (", ".join(exports), ", ".join(dlls)))
    if not quiet:
        say("compiled", "%d files under src/, with mingw g++ and with clang in MSVC mode; "
            "%d non-ASCII string literals checked in the objects" % (nfiles, nstrings))
    return findings


def report(findings):
    for where, what in findings:
        say(where, what)
