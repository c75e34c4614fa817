"""Reads the sanitizer logs of a run and fails it on any fault of the module.

    sanitizer_report.py LOGS REFERENCE MODULE

LOGS holds the run's logs: exit.<pid> (the sanitizers' own log_path, and
LeakSanitizer's check after the interpreter's teardown), live.<pid> (the leak
check each Python process makes before its teardown, see sanitizer_hook.py,
which leaves checked.<pid> once it has run) and ubsan.<pid>. REFERENCE holds
the live.<pid> report of a process that only imported numpy and Open3D.
MODULE is the extension's file name.

The run fails on:
- any AddressSanitizer or UndefinedBehaviorSanitizer report;
- any leak with a frame in MODULE, before or after teardown;
- any leak found before teardown that the reference process does not have
  too (same allocation stack, no more objects and bytes), except the
  interpreter's own allocation-tracing records.

Why the reference, and not a list of libraries to suppress: the interpreter
is built without frame pointers, so the stacks LeakSanitizer records stop at
the first interpreter frame. An object the module makes through the C API and
never releases often shows as allocated by the interpreter alone, like the
interpreter's own leaks; only its count and size tell it from them.

What no leak check here sees: an object the cyclic garbage collector tracks
(a list, a tuple, a dict, ...) stays reachable through the collector's own
lists however many references it has lost. The leak tests of the suite,
which count references and traced memory, cover those."""
import collections
import os
import re
import subprocess
import sys
from pathlib import Path

LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ .*?\(([^()]+)\+0x([0-9a-f]+)\)\s*$")
FAULT = re.compile(r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error:")
RUNTIMES = ("libasan.so", "libubsan.so")


def leaks(text):
    """The leak groups of one report: [(stack, bytes, objects, text)], the
    stack as (library file name, offset) pairs, sanitizer frames left out."""
    groups = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = LEAK.match(line)
        if not m:
            continue
        stack, block = [], [line]
        for frame in lines[i + 1:]:
            f = FRAME.match(frame)
            if not f:
                break
            block.append(frame)
            library = os.path.basename(f.group(1))
            if not library.startswith(RUNTIMES):
                stack.append((library, int(f.group(2), 16), f.group(1)))
        groups.append((tuple(stack), int(m.group(2)), int(m.group(3)), "\n".join(block)))
    return groups


def functions_at(path, offset):
    """The names of the functions at an offset of a shared library, inlined
    ones first, from its debug information."""
    out = subprocess.run(["addr2line", "-f", "-i", "-C", "-e", path, hex(offset)],
                         capture_output=True, text=True).stdout.splitlines()
    return out[0::2]


def tracing_record(stack):
    """An allocation the interpreter makes for its own allocation tracing
    (tracemalloc), which no object of the module ever is."""
    if not stack or not stack[0][0].startswith("libpython"):
        return False
    return "traceback_new" in functions_at(stack[0][2], stack[0][1] - 1)


def main(logs, reference, module):
    logs, reference = Path(logs), Path(reference)
    allowed = collections.Counter()
    for path in reference.glob("live.*"):
        for stack, size, count, _ in leaks(path.read_text(errors="replace")):
            key = tuple(frame[:2] for frame in stack)
            allowed[key, "bytes"] += size
            allowed[key, "objects"] += count
    failures, foreign = [], collections.Counter()
    checked = list(logs.glob("checked.*"))
    if not checked:
        failures.append("no process checked for leaks before its teardown")
    files = sorted(set(logs.iterdir()) - set(checked))
    for path in files:
        text = path.read_text(errors="replace")
        if FAULT.search(text):
            failures.append("%s: sanitizer report\n%s" % (path.name, text))
            continue
        live = path.name.startswith("live.")
        for stack, size, count, block in leaks(text):
            key = tuple(frame[:2] for frame in stack)
            if any(frame[0] == module for frame in stack):
                failures.append("%s: leak in the module\n%s\n  module frames: %s"
                                % (path.name, block, ", ".join(
                                    functions_at(path_, offset - 1)[-1]
                                    for library, offset, path_ in stack if library == module)))
            elif not live:
                foreign["after teardown, allocated in %s" % (stack[0][0] if stack else "?")] += count
            elif tracing_record(stack):
                foreign["before teardown, the interpreter's allocation tracing"] += count
            elif size <= allowed[key, "bytes"] and count <= allowed[key, "objects"]:
                foreign["before teardown, as in the reference process"] += count
            else:
                failures.append("%s: leak before teardown that the reference process does not "
                                "have\n%s" % (path.name, block))
    print("sanitizer logs: %d files; %d processes checked for leaks before teardown"
          % (len(files), len(checked)))
    for what, count in foreign.most_common():
        print("  not the module's: %7d leaked objects, %s" % (count, what))
    for failure in failures:
        print("\nFAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
