""".ci/windows-check: the check of this checkout, then the self-test (see
that script's docstring for the usage)."""
import argparse
import tempfile
import time
from pathlib import Path

from .build import Compiler
from .checks import check, report
from .common import ROOT, CannotRun, say
from .faults import PLANTS, self_test
from .headers import fetch_headers
from .link import python39_import_library
from .tools import ensure_tools


def main(doc):
    """Runs the check; doc: the usage text, whose first line --help shows.
    Gives the exit status."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--no-self-test", action="store_true",
                        help="check the checkout only, without planting faults")
    args = parser.parse_args()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="windows-check-") as temp:
        work = Path(temp)
        try:
            tools = ensure_tools()
            include = fetch_headers(tools, work)
            python_library = python39_import_library(tools, include, work)
            compiler = Compiler(work)
            findings = check(ROOT, tools, include, python_library, compiler, work)
        except CannotRun as e:
            say("cannot run", e)
            return 2
        report(findings)
        missed = 0
        if not args.no_self_test:
            missed = self_test(tools, include, python_library, compiler, work, findings)
        elapsed = time.monotonic() - started
    if findings or missed:
        say("FAILED", "%d findings, %d self-test cases went wrong, %.0f s"
            % (len(findings), missed, elapsed))
        return 1
    say("passed", "no findings%s, %.0f s" % (
        "" if args.no_self_test else "; all %d planted faults caught, and correct code "
        "accepted" % sum(1 for plant in PLANTS if plant[-1]), elapsed))
    return 0
