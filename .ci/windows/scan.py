"""Step 3: the scan of src/ for what no compiler here sees: POSIX-only
headers and calls, GNU attributes, builtins and other extensions, tests of a
compiler's identity, and assignments used as conditions (MSVC's C4706 at
/W4). Lines that no Windows build compiles (the #else of #ifdef _WIN32, ...)
are left out."""
import re

from .source import lex, line_of

# POSIX headers that neither MSVC nor the Windows SDK provides.
POSIX_HEADERS = set("""
    unistd.h pthread.h dirent.h dlfcn.h poll.h termios.h strings.h libgen.h pwd.h
    grp.h netdb.h sched.h semaphore.h syslog.h glob.h fnmatch.h regex.h spawn.h
    ucontext.h endian.h byteswap.h execinfo.h alloca.h features.h err.h getopt.h
    langinfo.h iconv.h link.h elf.h wordexp.h utmp.h sysexits.h mqueue.h aio.h
    ftw.h nl_types.h ulimit.h utime.h cpio.h tar.h pty.h mntent.h shadow.h
""".split())
POSIX_HEADER_DIRS = ("sys/", "linux/", "bits/", "arpa/", "netinet/", "net/", "asm/")
# The few sys/ headers that MSVC's C runtime has too.
MSVC_SYS_HEADERS = {"sys/stat.h", "sys/types.h", "sys/timeb.h", "sys/utime.h", "sys/locking.h"}
POSIX_CALLS = set("""
    usleep sleep nanosleep fork vfork execv execve execvp execl execlp pipe mmap munmap
    mprotect msync fsync fdatasync ftruncate truncate readlink symlink lstat fchmod
    fchown chown realpath mkstemp mkdtemp dlopen dlsym dlclose dlerror sysconf pathconf
    getuid geteuid getgid getegid getppid kill setenv unsetenv clock_gettime
    gettimeofday strcasecmp strncasecmp strndup posix_memalign localtime_r gmtime_r
    strtok_r strerror_r getline opendir readdir closedir sigaction openat fstatat
    sched_yield alarm setsid waitpid
""".split())
GNU_FORMS = [
    (r"\b__attribute__\b", "GNU attribute __attribute__: MSVC has none (use a macro over "
                           "__declspec or a standard attribute)"),
    (r"\b__builtin_\w+", "GCC builtin: MSVC has none"),
    (r"\[\[\s*(?:using\s+)?gnu\s*(?:::|:)", "GNU-scoped attribute: MSVC warns C5030 and /WX "
                                            "makes that an error"),
    (r"\b__extension__\b", "__extension__: GNU only"),
    (r"\b(?:__typeof__|__typeof|typeof)\b", "typeof: GNU only (use decltype)"),
    (r"\b(?:__asm__|__asm|asm)\b", "inline assembly: MSVC has none for x64"),
    (r"\b__int128\b", "__int128: MSVC has no 128-bit integer"),
    (r"#\s*pragma\s+GCC\b", "#pragma GCC: MSVC warns C4068 and /WX makes that an error"),
    (r"\b__PRETTY_FUNCTION__\b", "__PRETTY_FUNCTION__: GNU only (MSVC has __FUNCSIG__)"),
    (r"\b__restrict__\b", "__restrict__: GNU spelling (MSVC has __restrict)"),
    (r"\b__thread\b", "__thread: GNU only (use thread_local)"),
    (r"\b(?:__GNUC__|__GNUG__|__clang__|__MINGW32__|__MINGW64__)\b",
     "test of a compiler's identity: test _MSC_VER instead, so that the MSVC-mode pass "
     "compiles the MSVC side (it must define __GNUC__ and __clang__ for mingw-w64's headers)"),
]
CONDITION = re.compile(r"\b(if|while|for)\s*(?:constexpr\s*)?\(")
DECLARATION = re.compile(r"^\s*(?:const\s+)?[A-Za-z_][\w:]*(?:\s*<[^=]*>)?[\s*&]+[A-Za-z_]\w*\s*[={]")


def closing(code, open_at):
    """Offset of the bracket closing the one at open_at, or -1."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for k in range(open_at, len(code)):
        ch = code[k]
        if ch in pairs:
            stack.append(pairs[ch])
        elif ch in ")]}":
            if not stack or stack.pop() != ch:
                return -1
            if not stack:
                return k
    return -1


def top_level(code, a, b, separators):
    """Offsets in [a, b) of the separators (strings) outside any brackets."""
    hits, depth, k = [], 0, a
    while k < b:
        ch = code[k]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0:
            for sep in separators:
                if code.startswith(sep, k):
                    hits.append((k, sep))
                    k += len(sep) - 1
                    break
        k += 1
    return hits


def assignment_at(code, a, b):
    """Offset of a plain '=' in [a, b) outside brackets, or -1."""
    for k, op in top_level(code, a, b, ["==", "!=", "<=", ">=", "="]):
        if op == "=" and code[k - 1] not in "+-*/%&|^":  # not a compound assignment
            return k
    return -1


def truth_assignments(code, a, b):
    """Offsets of assignments in [a, b) whose value is taken as a truth value:
    the whole condition, or an operand of !, && or || in it, bare or in
    parentheses. MSVC warns C4706 for each; `(x = f()) != 0` it does not."""
    found = []
    operators = top_level(code, a, b, ["&&", "||"])
    cuts = [a] + [k + len(op) for k, op in operators]
    ends = [k for k, _ in operators] + [b]
    for s, e in zip(cuts, ends):
        while s < e and (code[s].isspace() or code[s] == "!"):
            s += 1
        while e > s and code[e - 1].isspace():
            e -= 1
        if s < e and code[s] == "(" and closing(code, s) == e - 1:
            found += truth_assignments(code, s + 1, e - 1)
        else:
            k = assignment_at(code, s, e)
            if k >= 0:
                found.append(k)
    return found


def condition_assignments(code):
    found = []
    for m in CONDITION.finditer(code):
        open_at = m.end() - 1
        close = closing(code, open_at)
        if close < 0:
            continue
        a, b = open_at + 1, close
        semis = [k for k, _ in top_level(code, a, b, [";"])]
        if m.group(1) == "for":
            if len(semis) != 2:
                continue  # a range-for has no condition of this kind
            a, b = semis[0] + 1, semis[1]
        elif semis:
            a = semis[-1] + 1  # if (init; condition)
        if DECLARATION.match(code[a:b]):
            continue  # if (T x = f()): a declaration, not an assignment
        found += truth_assignments(code, a, b)
    return found


# Macros every Windows compiler defines, and ones none defines.
WINDOWS_MACROS = {"_WIN32", "_WIN64"}
OTHER_SYSTEM_MACROS = {"__linux__", "__linux", "__unix__", "__unix", "__APPLE__", "__FreeBSD__"}


def on_windows(condition):
    """True or False when a preprocessor condition is known on Windows (it
    tests one system macro, as #ifdef _WIN32 or #if !defined(__linux__) do),
    None otherwise."""
    m = re.fullmatch(r"(!?)\s*(?:defined\s*\(\s*(\w+)\s*\)|defined\s+(\w+))", condition.strip())
    if not m:
        return None
    name = m.group(2) or m.group(3)
    value = True if name in WINDOWS_MACROS else False if name in OTHER_SYSTEM_MACROS else None
    return None if value is None else value != bool(m.group(1))


def lines_windows_skips(code):
    """Numbers of the lines in branches that no Windows build compiles: the
    #else of #ifdef _WIN32, #ifndef _WIN32, #ifdef __linux__ and the like."""
    skipped, frames = set(), []  # frame: [this branch skipped, a branch known taken]
    for number, line in enumerate(code.splitlines(), 1):
        d = re.match(r"\s*#\s*(ifdef|ifndef|if|elif|else|endif)\b(.*)", line)
        if d:
            kind, rest = d.group(1), d.group(2)
            if kind in ("ifdef", "ifndef", "if"):
                known = on_windows(rest if kind == "if" else "defined(%s)" % rest.strip())
                if kind == "ifndef" and known is not None:
                    known = not known
                frames.append([known is False, known is True])
            elif frames and kind == "elif":
                known = on_windows(rest)
                frames[-1] = [frames[-1][1] or known is False, frames[-1][1] or known is True]
            elif frames and kind == "else":
                frames[-1] = [frames[-1][1], True]
            elif frames:
                frames.pop()
            continue
        if any(frame[0] for frame in frames):
            skipped.add(number)
    return skipped


def scan(tree):
    findings = []
    sources = sorted(p for p in (tree / "src").rglob("*") if p.suffix in (".cpp", ".h", ".hpp"))
    for path in sources:
        where = path.relative_to(tree)
        raw = path.read_bytes()
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            findings.append(("%s:%d" % (where, raw.count(b"\n", 0, e.start) + 1),
                             "not valid UTF-8 (byte 0x%02x): MSVC with /utf-8 and the "
                             "documentation strings need UTF-8 sources" % raw[e.start]))
            continue
        code, _ = lex(text)
        skipped = lines_windows_skips(code)
        found = []
        for m in re.finditer(r"^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"\n]+)[>\"]", code, re.M):
            name = re.match(r"[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"\n]+)", text[m.start():]).group(1)
            if name in POSIX_HEADERS or (name.startswith(POSIX_HEADER_DIRS)
                                         and name not in MSVC_SYS_HEADERS):
                found.append((line_of(text, m.start()),
                              "POSIX-only header <%s>: Windows has none (mingw-w64 ships "
                              "some, so its compiler does not object)" % name))
        for m in re.finditer(r"(?P<before>\.|->|::|\b)(?P<name>[A-Za-z_]\w*)\s*\(", code):
            if m.group("name") not in POSIX_CALLS or m.group("before") in (".", "->"):
                continue
            if m.group("before") == "::" and re.search(r"\w\s*::$", code[:m.start() + 2]):
                continue  # some_namespace::name, not the POSIX function
            found.append((line_of(text, m.start("name")),
                          "POSIX-only call %s(): Windows has no such function" % m.group("name")))
        for pattern, message in GNU_FORMS:
            for m in re.finditer(pattern, code):
                found.append((line_of(text, m.start()), message))
        for k in condition_assignments(code):
            found.append((line_of(text, k),
                          "assignment used as a condition: MSVC warns C4706 at /W4 and /WX "
                          "makes that an error (assign first, then test)"))
        findings += [("%s:%d" % (where, line), what) for line, what in sorted(found)
                     if line not in skipped]
    return findings
