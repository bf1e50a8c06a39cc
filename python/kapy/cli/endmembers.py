"""``kapy endmembers``: the endmembers of a scene file, found in its pixels."""

from __future__ import annotations

import argparse

import numpy as np

from .. import io
from ..endmembers import endmembers as find_endmembers
from . import options


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("endmembers", help="find the endmembers of a scene in its pixels")
    options.input_options(sub)
    sub.add_argument("output", help="endmember file: .csv (wavelengths in the first column, when known) or .npy")
    options.nodata_option(sub, "; they are never chosen")
    options.finding_options(sub)
    sub.set_defaults(run=run)


def found(args: argparse.Namespace, image: io.Image) -> np.ndarray:
    """The endmembers found in the whole scene as ``--n``, ``--find`` and
    ``--seed`` ask, bands x n."""
    return find_endmembers(np.asarray(image.data), args.n_endmembers, args.find, seed=args.seed,
                           nodata=options.nodata(args, image))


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
