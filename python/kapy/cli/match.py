"""``kapy match``: every pixel's nearest spectrum of a library."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, io
from ..sparse import MATCH_MEASURES, match
from . import options


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("match", help="every pixel's nearest library spectrum (angle or divergence)")
    options.input_options(sub)
    options.output_options(sub)
    sub.add_argument("--library", metavar="FILE", required=True,
                     help="spectral library: .sli/.csv/.npy, put onto the scene's bands")
    sub.add_argument("--measure", choices=tuple(MATCH_MEASURES), default="sam",
                     help="sam: spectral angle (radians); sid: information divergence (default: %(default)s)")
    options.nodata_option(sub, "; NaN in every band")
    options.threads_option(sub)
    options.progress_option(sub)
    sub.set_defaults(run=run)


def run(args: argparse.Namespace) -> None:
    """Write three bands: the library column of the nearest spectrum
    (numbered from 1), its angle or divergence, and the second nearest's
    margin, NaN where no data; print the spectra nearest to most pixels.

    Raises
    ------
    ImageFileError
        A file that cannot be read or written, or a library that does not
        fit the scene's bands.
    TypeError, ValueError
        An option or pixels the plug-in refuses.
    """
    image = options.read_input(args)
    library = io.read_endmembers(args.library)
    matrix = io.endmembers_for(library, image)
    names = list(library.names or io.endmember_names(matrix.shape[1]))
    index, value, margin = match(matrix, np.asarray(image.data), args.measure, nodata=options.nodata(args, image),
                                 threads=args.threads, progress=args.progress)
    number = np.where(index >= 0, index + 1.0, np.nan)
    result = np.stack([number, value, margin], axis=2)
    metadata = image.metadata.for_result(band_names=["library index", args.measure, "margin"], nodata=float("nan"))
    options.write_result(args, result.astype(_image.ABUNDANCE_DTYPE), metadata)
    found, counts = np.unique(index[index >= 0], return_counts=True)
    top = np.argsort(-counts, kind="stable")[:5]
    shown = ", ".join(f"{names[found[k]]} ({counts[k]} pixels)" for k in top)
    print(f"{args.output}: nearest spectra: {shown}")
