"""``kapy unmix``: abundances of given (or found) endmembers in every pixel
of a scene file."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, io, masking
from ..lazy import sizes
from ..out_of_core import UNMIX_SOLVERS, unmix_image
from ..unmix import FCLS_METHODS, fcls, ncls
from . import options
from .endmembers import found


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("unmix", help="abundances of given endmembers in every pixel")
    options.input_options(sub)
    options.output_options(sub)
    sub.add_argument("--endmembers", metavar="FILE",
                     help="endmember spectra: .npy/.csv/.mat (bands x p) or an ENVI spectral library (.sli); "
                          "without it they are found in the scene (see kapy endmembers)")
    sub.add_argument("--method", choices=UNMIX_SOLVERS, default="fcls",
                     help="fcls: non-negative, summing to one; ncls: non-negative (default: %(default)s)")
    options.function_options(sub, ncls, ("tol",))
    options.nodata_option(sub, "; their abundances are NaN")
    options.finding_options(sub)
    options.threads_option(sub, chunks="rows")
    options.progress_option(sub)
    sub.set_defaults(run=run, check=check)


def check(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """A usage error for options that would be ignored: the count of
    endmembers to find, with endmembers given."""
    if args.endmembers is not None and args.n_endmembers is not None:
        parser.error(f"unmix: --n-endmembers {args.n_endmembers} is for endmembers found in the scene, but "
                     f"--endmembers {args.endmembers} gives them; leave out one of the two")


def run(args: argparse.Namespace) -> None:
    """Write the abundances (float32, one band per endmember, NaN where no
    data, declared as the file's no-data value).

    The endmembers come from ``--endmembers`` (put onto the scene's bands by
    ``io.endmembers_for``) or are found in the scene first. In memory the
    scene is unmixed by ``unmix_image``, a block of rows at a time, never
    held whole; with ``--scheduler`` the workers read and solve it.

    Raises
    ------
    ImageFileError
        A file that cannot be read or written, or endmembers that do not
        fit the scene's bands.
    TypeError, ValueError
        An option or pixels the solver refuses.
    """
    if args.scheduler:
        on_cluster(args)
        return
    image = options.read_input(args)
    matrix, names = _endmembers(args, image)
    unmix_image(image, matrix, args.output, solver=args.method, tol=args.tol, nodata=options.nodata(args, image),
                band_names=names, threads=args.threads, progress=args.progress, format=args.format,
                interleave=args.interleave)


def _endmembers(args: argparse.Namespace, image: io.Image) -> tuple[np.ndarray, list[str] | None]:
    """The endmember matrix on the image's bands and their names, from
    ``--endmembers`` or found in the scene."""
    if args.endmembers is not None:
        endmembers = io.read_endmembers(args.endmembers)
        return io.endmembers_for(endmembers, image), endmembers.names
    matrix = found(args, image if args.scheduler is None else options.read_input(args))
    print(f"{args.input}: {matrix.shape[1]} endmembers found ({args.find})")
    return matrix, None


def on_cluster(args: argparse.Namespace) -> None:
    """The abundances computed by the workers of ``--scheduler``, in chunks
    of whole rows (``--chunk-rows``, or as many rows as a worker thread's
    share of its memory holds, at least 3 chunks per thread)."""
    header = options.read_input(args, header_only=True)
    matrix, names = _endmembers(args, header)
    plugin = FCLS_METHODS["exact"] if args.method == "fcls" else "ncls_unmix"
    with options.cluster(args, [plugin]) as on:
        rows, cols, bands = header.shape
        row_bytes = cols * sizes.unmix_pixel_bytes(header.file_bands, matrix.shape[1], header.dtype.itemsize)
        chunk_rows = sizes.chunk_rows(rows, row_bytes, on.workers, args.chunk_rows)
        scene = options.read_input(args, chunk_rows=chunk_rows).data
        nodata = options.nodata(args, header)
        if nodata is not None:
            # Marked pixels as NaN, which every solver takes as no data.
            scene = scene.map_blocks(masking.nodata_as_nan, nodata,
                                     dtype=np.result_type(scene.dtype, np.float32))
        if args.method == "fcls":
            abundances = fcls(matrix, scene, threads=args.threads)
        else:
            abundances = ncls(matrix, scene, tol=args.tol, threads=args.threads)
        metadata = header.metadata.for_result(band_names=names or io.endmember_names(matrix.shape[1]),
                                              nodata=float("nan"))
        options.write_on_cluster(args, on, abundances.astype(_image.ABUNDANCE_DTYPE), metadata, chunk_rows * row_bytes,
                                 f"pass --chunk-rows below {chunk_rows}")
