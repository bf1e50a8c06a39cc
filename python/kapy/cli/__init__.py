"""The ``kapy`` command: scene files in, results out.

    kapy info scene.hdr
    kapy denoise scene.hdr denoised.tif --sigma 0.02
    kapy denoise scene.hdr denoised.tif --drop-bad-bands    (noise levels estimated and printed)
    kapy segment scene.hdr labels.tif --n-segments 300
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --method fcls
    kapy unmix scene.hdr abundances.hdr --library library.sli        (sparse, any number of spectra)
    kapy match scene.hdr matches.hdr --library library.sli
    kapy endmembers scene.hdr endmembers.csv --n 5
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --scheduler tcp://host:8786
    kapy quicklook labels.tif labels.png --over scene.hdr

Each subcommand is a module of this package (``info``, ``denoise``,
``segment``, ``unmix``, ``match``, ``endmembers``, ``quicklook``) with ``add(commands)``, which makes
its parser, and ``run(args)``, a few lines over kapy's public functions;
``options`` holds what they share. Function parameters become options with
the same defaults. Exit status: 0 on success, 1 when the work fails (the
message names the file and what is wrong), 2 on a usage error, 128 + the
signal's number when stopped by Ctrl-C (130), SIGTERM (143) or SIGHUP (129),
each of which removes what was being written (see ``kapy._interrupts``).
An output is checked before the input is read: it may not be a folder, or
one of the input files under any name.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from collections.abc import Sequence

from .. import _interrupts, _notes, io
from .._version import __version__
from . import denoise, endmembers, info, match, quicklook, segment, unmix

__all__ = ["main", "build_parser"]

# The subcommands in the order ``kapy --help`` lists them.
COMMANDS = (info, denoise, segment, unmix, match, endmembers, quicklook)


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
        on standard error, names the file and what is wrong), 128 + the
        signal's number when stopped by a signal.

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
    with _interrupts.stopping_on_signals():
        return _run(argv)


def _run(argv: Sequence[str] | None) -> int:
    """``main`` with the signals handled."""
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        if hasattr(args, "check"):
            args.check(parser, args)
        try:
            check_output(args)
            with warnings.catch_warnings():
                warnings.simplefilter("always", _notes.KapyNote)
                warnings.showwarning = _printer(args.command, warnings.showwarning)
                args.run(args)
        except (io.ImageFileError, ValueError, TypeError, OSError, RuntimeError) as error:
            print(f"kapy {args.command}: error: {error}", file=sys.stderr)
            return 1
        except MemoryError:
            print(f"kapy {args.command}: error: out of memory; nothing written", file=sys.stderr)
            return 1
    except KeyboardInterrupt as stop:
        print(_interrupts.message(stop), file=sys.stderr)
        return _interrupts.status(stop)
    return 0


# The options that name a file the command reads besides its input.
INPUT_FILE_OPTIONS = ("endmembers", "library", "mask_file", "guide")


def check_output(args: argparse.Namespace) -> None:
    """``io.check_output`` of a subcommand's output against the files it
    reads (the scene and those of ``INPUT_FILE_OPTIONS``), before any is
    read."""
    if getattr(args, "output", None) is not None:
        inputs = [args.input] + [getattr(args, name, None) for name in INPUT_FILE_OPTIONS]
        io.check_output(args.output, inputs, format=getattr(args, "format", None))


def _printer(command: str, show):
    """``warnings.showwarning`` that prints a kapy note as a line of its
    own on standard error, and any other warning as ``show`` does."""
    def print_note(message, category, filename, lineno, file=None, line=None):
        if issubclass(category, _notes.KapyNote):
            print(f"kapy {command}: note: {message}", file=sys.stderr)
        else:
            show(message, category, filename, lineno, file, line)
    return print_note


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
    parser.add_argument("--version", action="version", version=f"kapy {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add(commands)
    return parser
