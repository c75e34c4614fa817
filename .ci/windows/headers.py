"""Step 2: CPython 3.9's headers from Debian's python3.9 source package, on
the mirror named in this machine's apt configuration. The release file is
checked with gpgv against the archive keyring, and each download against the
checksums it signs."""
import hashlib
import io
import lzma
import re
import subprocess
import tarfile
import urllib.error
import urllib.request
from pathlib import Path

from .common import CannotRun, say

DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# Python 3.9 is the python3 of Debian 11 (bullseye); later releases do not
# carry it. When bullseye leaves the mirrors it stays on Debian's archive.
PY39_SUITES = ("bullseye",)
ARCHIVE = "http://archive.debian.org/debian"


def apt_sources():
    """(uri, suites, keyring) for each enabled Debian package source in the
    machine's apt configuration, one-line .list files and deb822 .sources."""
    entries = []
    etc = Path("/etc/apt")
    lists = [etc / "sources.list"] + sorted((etc / "sources.list.d").glob("*.list"))
    for path in lists:
        if not path.is_file():
            continue
        for line in path.read_text(errors="replace").splitlines():
            line = line.split("#", 1)[0].strip()
            options = re.search(r"\[([^\]]*)\]", line)
            words = re.sub(r"\[[^\]]*\]", " ", line).split()
            if len(words) >= 3 and words[0] in ("deb", "deb-src"):
                keyring = re.search(r"signed-by=(\S+)", options.group(1)) if options else None
                entries.append((words[1], [words[2]], keyring.group(1) if keyring else None))
    for path in sorted((etc / "sources.list.d").glob("*.sources")):
        text = "\n".join(l for l in path.read_text(errors="replace").splitlines()
                         if not l.lstrip().startswith("#"))
        for stanza in re.split(r"\n\s*\n", text):
            fields, key = {}, None
            for line in stanza.splitlines():
                if line[:1] in (" ", "\t") and key:
                    fields[key] += "\n" + line.strip()
                elif ":" in line:
                    key, value = line.split(":", 1)
                    key = key.strip().lower()
                    fields[key] = value.strip()
            if fields.get("enabled", "yes").lower() == "no":
                continue
            if not {"deb", "deb-src"} & set(fields.get("types", "").split()):
                continue
            keyring = fields.get("signed-by", "")
            keyring = keyring if keyring.startswith("/") and "\n" not in keyring else None
            for uri in fields.get("uris", "").split():
                entries.append((uri, fields.get("suites", "").split(), keyring))
    return entries


def fetch(url, timeout=120):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def signed_index(mirror, suite, keyring, gpgv, work):
    """The verified text of dists/<suite>/InRelease, or None if there is none."""
    try:
        signed = fetch("%s/dists/%s/InRelease" % (mirror, suite), timeout=30)
    except (urllib.error.URLError, OSError):
        return None
    path = work / ("InRelease-" + suite)
    path.write_bytes(signed)
    result = subprocess.run([gpgv, "--keyring", keyring, "--output", "-", str(path)],
                            capture_output=True)
    if result.returncode != 0:
        raise CannotRun("%s/dists/%s/InRelease: bad signature: %s"
                        % (mirror, suite, result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode(errors="replace")


def checksum_of(text, name):
    """The SHA256 that a Release or Sources text gives for file `name`."""
    section = re.search(r"^(?:SHA256|Checksums-Sha256):\n((?: .*\n?)+)", text, re.M)
    for line in (section.group(1).splitlines() if section else []):
        digest, _, file_name = line.split()
        if file_name == name:
            return digest
    return None


def find_python39(mirror, suite, release):
    """(url, sha256) of the python3.9 orig tarball listed in suite's Sources."""
    digest = checksum_of(release, "main/source/Sources.xz")
    if not digest:
        return None
    data = fetch("%s/dists/%s/main/source/Sources.xz" % (mirror, suite))
    if sha256(data) != digest:
        raise CannotRun("%s %s: Sources.xz does not match its signed checksum" % (mirror, suite))
    sources = lzma.decompress(data).decode(errors="replace")
    stanza = re.search(r"^Package: python3\.9\n(?:.+\n)*", sources, re.M)
    if not stanza:
        return None
    stanza = stanza.group(0)
    directory = re.search(r"^Directory: (\S+)", stanza, re.M).group(1)
    orig = re.search(r"^ [0-9a-f]{64} \d+ (python3\.9_[^ ]+\.orig\.tar\.[a-z0-9]+)$", stanza, re.M)
    if not orig:
        return None
    return "%s/%s/%s" % (mirror, directory, orig.group(1)), checksum_of(stanza, orig.group(1))


def fetch_headers(tools, work):
    """Extracts CPython 3.9's Include/ and PC/pyconfig.h into work/python39
    (pyconfig.h beside the other headers, as in a Windows installation)."""
    entries = apt_sources()
    mirrors = []
    for uri, _, keyring in entries:
        uri = uri.rstrip("/")
        if uri not in [m for m, _ in mirrors]:
            mirrors.append((uri, keyring or DEFAULT_KEYRING))
    if not mirrors:
        raise CannotRun("no package source in the apt configuration (/etc/apt/sources.list*)")
    mirrors.append((ARCHIVE, DEFAULT_KEYRING))
    found = None
    for mirror, keyring in mirrors:
        for suite in PY39_SUITES:
            release = signed_index(mirror, suite, keyring, tools["gpgv"], work)
            found = release and find_python39(mirror, suite, release)
            if found:
                break
        if found:
            break
    if not found:
        raise CannotRun("python3.9 source package not found on %s"
                        % ", ".join(m for m, _ in mirrors))
    url, digest = found
    data = fetch(url)
    if sha256(data) != digest:
        raise CannotRun("%s does not match its signed checksum" % url)
    say("headers", "%s (%d bytes, sha256 %s...)" % (url, len(data), digest[:16]))

    include = work / "python39"
    include.mkdir()
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar:
            parts = member.name.split("/")
            if not member.isfile() or ".." in parts or len(parts) < 3:
                continue
            if parts[1] == "Include":
                target = include.joinpath(*parts[2:])
            elif parts[1:] == ["PC", "pyconfig.h"]:
                target = include / "pyconfig.h"
            else:
                continue
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(tar.extractfile(member).read())
    if not (include / "Python.h").is_file() or not (include / "pyconfig.h").is_file():
        raise CannotRun("%s holds no Include/Python.h or PC/pyconfig.h" % url)
    return include


def exported_names(include):
    """Functions and data that the 3.9 headers declare exported by python39.dll."""
    functions, data = set(), set()
    for header in include.rglob("*.h"):
        text = re.sub(r"/\*.*?\*/", " ", header.read_text(errors="replace"), flags=re.S)
        for m in re.finditer(r"PyAPI_FUNC\s*\((?:[^()]|\([^()]*\))*\)\s*(\w+)\s*\(", text):
            functions.add(m.group(1))
        for m in re.finditer(r"PyAPI_DATA\s*\((?:[^()]|\([^()]*\))*\)\s*(\w+)", text):
            data.add(m.group(1))
    return functions, data - functions
