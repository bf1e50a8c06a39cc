"""``kapy info``: a scene file's sizes and metadata."""

from __future__ import annotations

import argparse
import textwrap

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
    for line in lines(io.describe(image)):
        print(line)


# Where ``kapy info``'s values start, how wide its lines may be, and the
# values that are lists of names (one per band), wrapped to that width.
_LABEL_WIDTH = 16
_LINE_WIDTH = 100
_WRAPPED = ("band names",)


def lines(described: list[tuple[str, str]]) -> list[str]:
    """``io.describe``'s (label, value) pairs as printed lines: the label,
    then the value, a list of names wrapped at ``_LINE_WIDTH`` (so that 200
    band names run over lines of their own, under the first).

    Examples
    --------
    >>> lines([("band names", "a, b")])
    ['band names:     a, b']
    """
    out = []
    for label, value in described:
        wrapped = [value] if label not in _WRAPPED else \
            textwrap.wrap(value, _LINE_WIDTH - _LABEL_WIDTH, break_long_words=False, break_on_hyphens=False) or [""]
        out.append(f"{label + ':':<{_LABEL_WIDTH}}{wrapped[0]}")
        out.extend(" " * _LABEL_WIDTH + rest for rest in wrapped[1:])
    return out
