"""What the launcher's commands share: their parsers' help option and the
failure that ends a command in one line.

Both the launcher (camera_api_tools.cli) and the hand-eye commands
(camera_api_tools.handeye.cli) build on this; it imports neither of them.
"""
from __future__ import annotations

import argparse
from typing import Any


class Failure(Exception):
    """A failure to report in one line, without a traceback."""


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
