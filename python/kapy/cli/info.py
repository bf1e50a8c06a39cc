"""``kapy info``: a scene file's sizes and metadata."""

from __future__ import annotations

import argparse

from .. import io
from . import options


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("info", help="print a scene file's sizes and metadata")
    options.input_options(sub)
    sub.set_defaults(run=run)


def run(args: argparse.Namespace) -> None:
    """Print ``io.describe`` of the input on standard output.

    Raises
    ------
    ImageFileError
        As for ``options.read_input``.
    """
    # The description is all in the header: a scene far larger than memory
    # is described without reading a pixel.
    image = options.read_input(args, header_only=True)
    for label, value in io.describe(image):
        print(f"{label + ':':<16}{value}")
