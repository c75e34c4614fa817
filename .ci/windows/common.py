"""What every step shares: the checkout's root, the output and the
exception for a check that could not run."""
from pathlib import Path

# The checkout: .ci/windows/common.py is two folders below it.
ROOT = Path(__file__).resolve().parent.parent.parent
# .ci, where the requirements file is.
CI = ROOT / ".ci"
# Which program is speaking: .ci/windows-run sets its own name.
PREFIX = "windows-check"


class CannotRun(Exception):
    """The check could not be carried out (as opposed to a finding)."""


def say(*parts):
    print(PREFIX + ": " + ": ".join(str(p) for p in parts), flush=True)


def indent(text, limit=40):
    lines = text.splitlines()
    if len(lines) > limit:
        lines = lines[:limit] + ["... (%d more lines)" % (len(lines) - limit)]
    return "\n".join("    " + line for line in lines)
