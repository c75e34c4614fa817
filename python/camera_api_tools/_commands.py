"""What the launcher's commands share: their parsers' help option, the
failure that ends a command in one line, and the checked read of a
point-cloud file.

Both the launcher (camera_api_tools.cli) and the hand-eye commands
(camera_api_tools.handeye.cli) build on this; it imports neither of them.
"""
from __future__ import annotations

import argparse
from typing import Any


class Failure(Exception):
    """A failure to report in one line, without a traceback."""


def read_cloud(name: str, hint: str = "") -> Any:
    """The point cloud in the file `name`, read as camera_api reads a capture
    (the same C++ check and reader): a file that it cannot read right is a
    Failure naming it (`hint` after the reason), never a crash or made-up
    points."""
    from camera_api_tools import _cloud_file

    try:
        return _cloud_file.read(name)
    except OSError as exc:
        raise Failure("%s: no points read: %s%s" % (name, exc.strerror or exc, hint))
    except (ValueError, RuntimeError) as exc:
        # A UnicodeDecodeError among them: a library's message that is not
        # UTF-8 (a name in the ANSI code page's bytes).
        raise Failure("%s: no points read: %s: %s%s"
                      % (name, type(exc).__name__, " ".join(str(exc).split()), hint))


def add_command(commands: Any, name: str, help: str, description: str) -> argparse.ArgumentParser:
    """A subcommand's parser: `help` is its line in the list of commands,
    `description` the text of its own --help."""
    command: argparse.ArgumentParser = commands.add_parser(
        name, help=help, description=description, add_help=False)
    add_help(command)
    return command


def add_help(parser: argparse.ArgumentParser) -> None:
    # argparse's own text is no sentence.
    parser.add_argument("-h", "--help", action="help", help="Show this help and exit.")
