"""The ``kapy`` command: scene files in, results out.

    kapy info scene.hdr
    kapy denoise scene.hdr denoised.tif --sigma 0.02
    kapy denoise scene.hdr denoised.tif --drop-bad-bands    (noise levels estimated and printed)
    kapy segment scene.hdr labels.tif --n-segments 300
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --method fcls
    kapy endmembers scene.hdr endmembers.csv --n 5
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --scheduler tcp://host:8786

Each subcommand is a module of this package (``info``, ``denoise``,
``segment``, ``unmix``, ``endmembers``) with ``add(commands)``, which makes
its parser, and ``run(args)``, a few lines over kapy's public functions;
``options`` holds what they share. Function parameters become options with
the same defaults. Exit status: 0 on success, 1 when the work fails (the
message names the file and what is wrong), 2 on a usage error, 130 when
interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from .. import io
from . import denoise, endmembers, info, segment, unmix

__all__ = ["main", "build_parser"]

# The subcommands in the order ``kapy --help`` lists them.
COMMANDS = (info, denoise, segment, unmix, endmembers)


# The installed kapy script and ``python -m kapy`` import ``kapy.cli.main``:
# keep that name and place.
def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``kapy`` command.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program name; by default ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 1 when the work fails (the message,
        on standard error, names the file and what is wrong), 130 when
        interrupted.

    Raises
    ------
    SystemExit
        From argparse: status 2 on a usage error, 0 after ``--help``.

    Examples
    --------
    >>> from kapy.cli import main
    >>> main(["info", "scene.hdr"])  # doctest: +SKIP
    0
    """
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        print("kapy: interrupted; no output written", file=sys.stderr)
        return 130
    except (io.ImageFileError, ValueError, TypeError, OSError, RuntimeError) as error:
        print(f"kapy {args.command}: error: {error}", file=sys.stderr)
        return 1
    return 0


def build_parser() -> argparse.ArgumentParser:
    """The parser of the ``kapy`` command.

    Returns
    -------
    argparse.ArgumentParser
        One subcommand per job (info, denoise, segment, unmix,
        endmembers); the parsed namespace's ``run`` is the function that
        does it, called with the namespace.
    """
    parser = argparse.ArgumentParser(prog="kapy", description="Hyperspectral scenes: denoise, segment, unmix.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add(commands)
    return parser
