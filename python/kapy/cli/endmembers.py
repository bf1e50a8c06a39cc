"""``kapy endmembers``: the endmembers of a scene file, found in its pixels."""

from __future__ import annotations

import argparse
import sys

import numpy as np

from .. import io
from ..count import estimate_count
from ..endmembers import endmembers as find_endmembers
from . import options


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("endmembers", help="find the endmembers of a scene in its pixels")
    options.input_options(sub)
    sub.add_argument("output", help="endmember file: .csv (wavelengths in the first column, when known) or .npy")
    options.nodata_option(sub, "; they are never chosen")
    options.finding_options(sub)
    options.thread_cap_option(sub, "; only --find minvol runs in parallel")
    options.progress_option(sub)
    sub.set_defaults(run=run)


def found(args: argparse.Namespace, image: io.Image) -> np.ndarray:
    """The endmembers found in the whole scene as ``--n-endmembers``,
    ``--count``, ``--find`` and ``--seed`` ask, bands x n. Without
    ``--n-endmembers`` the count's line (``count_line``) comes first."""
    cube, nodata = np.asarray(image.data), options.nodata(args, image)
    n = args.n_endmembers
    if n is None:
        details = estimate_count(cube, args.count, return_details=True, nodata=nodata)
        print(count_line(args.input, details))
        if details["disagree"]:
            low, high = details["spread"]
            print(f"{args.input}: warning: the counts disagree by more than 2x ({low} to {high}); the "
                  f"{details['method']} count is used, --n-endmembers sets it", file=sys.stderr)
        n = max(2, details["count"])
    return find_endmembers(cube, n, args.find, seed=args.seed, nodata=nodata, threads=args.threads,
                           progress=args.progress)


def count_line(name: str, details: dict) -> str:
    """'scene.hdr: 3 materials (geometric count; geometric 3, hysime 99, hfc
    9; spread 3 to 99)' from ``estimate_count``'s details."""
    each = ", ".join(f"{method} {count}" for method, count in details["estimates"].items())
    low, high = details["spread"]
    return f"{name}: {details['count']} materials ({details['method']} count; {each}; spread {low} to {high})"


def run(args: argparse.Namespace) -> None:
    """Find endmembers in the scene and write them with
    ``io.write_endmembers`` (.csv with the scene's wavelengths, or .npy).

    Raises
    ------
    ImageFileError
        The input cannot be read, or the output is neither .csv nor .npy
        (refused before any work) or cannot be written.
    ValueError
        An option the finder refuses.
    """
    io.endmember_output_format(args.output)
    image = options.read_input(args)
    matrix = found(args, image)
    io.write_endmembers(args.output, matrix, wavelengths=image.wavelengths, wavelength_units=image.wavelength_units)
    print(f"{args.output}: {matrix.shape[1]} endmembers of {matrix.shape[0]} bands ({args.find})")
