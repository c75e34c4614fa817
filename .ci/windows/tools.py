"""Step 1: the programs, from Debian's packages, installed with apt-get when
missing: mingw-w64 g++, clang, llvm and gpgv for the check, wine and wine64
for the run."""
import os
import shutil
import subprocess
from pathlib import Path

from .common import CannotRun, indent, say

MINGW_CXX = ("x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-g++-win32",
             "x86_64-w64-mingw32-g++")
# command -> Debian package that brings it
TOOLS = {
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64-posix",
    "x86_64-w64-mingw32-dlltool": "binutils-mingw-w64-x86-64",
    "clang": "clang",
    "llvm-readobj": "llvm",
    "gpgv": "gpgv",
}


def find_tools():
    found = {"x86_64-w64-mingw32-g++": next(filter(None, map(shutil.which, MINGW_CXX)), None)}
    for name in TOOLS:
        found.setdefault(name, shutil.which(name))
    return found


def ensure_tools():
    tools = find_tools()
    missing = sorted({TOOLS[name] for name, path in tools.items() if not path})
    if missing:
        say("installing", " ".join(missing))
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            # A fresh machine may have no package lists yet.
            subprocess.run(sudo + ["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL)
        tools = find_tools()
    still = sorted(TOOLS[name] for name, path in tools.items() if not path)
    if still:
        raise CannotRun("could not install " + " ".join(still))
    # Where mingw g++ finds libstdc++ and the mingw-w64 headers, which the
    # MSVC-mode pass uses too.
    listing = subprocess.run([tools["x86_64-w64-mingw32-g++"], "-xc++", "-E", "-v", os.devnull],
                             capture_output=True, text=True).stderr
    dirs = [Path(line.strip()).resolve() for line in
            listing.split("search starts here:")[-1].split("End of search list")[0].splitlines()
            if line.startswith(" ")]
    tools["include"] = [d for d in dirs if d.name in ("c++", "x86_64-w64-mingw32")
                        or d.parent.name == "x86_64-w64-mingw32" and d.name == "include"]
    if len(tools["include"]) != 3:
        raise CannotRun("mingw g++ shows no libstdc++ and mingw-w64 headers: %s" % dirs)
    return tools


# ---------------------------------------------------------------------------
# Wine, for .ci/windows-run

WINE_PACKAGES = ("wine", "wine64")


def wine_programs():
    """(wine loader, wineserver) of Debian's wine64, or None for each missing;
    Debian puts them outside the PATH."""
    found = []
    for name in ("wine64", "wineserver"):
        path = shutil.which(name) or "/usr/lib/wine/" + name
        found.append(path if os.access(path, os.X_OK) else None)
    return found


def ensure_wine():
    if not all(wine_programs()) or not shutil.which("wine"):
        say("installing", " ".join(WINE_PACKAGES))
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                          *WINE_PACKAGES]
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(sudo + ["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL)
    wine, wineserver = wine_programs()
    if not wine or not wineserver:
        raise CannotRun("could not install Debian's %s" % " and ".join(WINE_PACKAGES))
    version = subprocess.run([wine, "--version"], capture_output=True, text=True).stdout.strip()
    return wine, wineserver, version


# ---------------------------------------------------------------------------
# Locales, for .ci/windows-run --code-page: Wine takes the ANSI code page from
# the Unix locale (LANG, with LC_ALL unset), which setlocale must find
# generated, else Wine falls back to the C locale and code page 1252. The
# UTF-8 variants keep Wine's Unix file names in UTF-8 whatever the code page.

def locale_names():
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return {name.lower().replace("utf-8", "utf8") for name in listed}


def ensure_locale(name):
    """Generates the locale `name` (LANGUAGE_TERRITORY.UTF-8) with localedef
    when it is missing, installing Debian's locales package for its sources
    when needed."""
    if name.lower().replace("utf-8", "utf8") in locale_names():
        return
    base, _, charmap = name.partition(".")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    if not Path("/usr/share/i18n/locales", base).is_file():
        say("installing", "locales")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = sudo + ["apt-get", "install", "-y", "-q", "--no-install-recommends", "locales"]
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(sudo + ["apt-get", "update", "-q"], env=env, stdout=subprocess.DEVNULL)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL)
    say("generating", "locale %s" % name)
    made = subprocess.run(sudo + ["localedef", "-i", base, "-f", charmap or "UTF-8", name],
                          capture_output=True, text=True)
    if name.lower().replace("utf-8", "utf8") not in locale_names():
        raise CannotRun("could not generate the locale %s:\n%s" % (name, indent(made.stderr)))
