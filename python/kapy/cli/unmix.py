"""``kapy unmix``: abundances of given (or found) endmembers in every pixel
of a scene file."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, io, masking
from ..lazy import sizes
from ..out_of_core import UNMIX_SOLVERS, unmix_image
from ..sparse import OCCURS_ABUNDANCE, OCCURS_FRACTION, occurring, sparse_unmix
from ..unmix import FCLS_METHODS, fcls, ncls
from . import options
from .endmembers import found


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("unmix", help="abundances of given endmembers in every pixel")
    options.input_options(sub)
    options.output_options(sub)
    given = sub.add_mutually_exclusive_group()
    given.add_argument("--endmembers", metavar="FILE",
                       help="endmember spectra: .npy/.csv/.mat (bands x p, at most one per band) or an ENVI "
                            "spectral library (.sli); without it they are found in the scene (see kapy endmembers)")
    given.add_argument("--library", metavar="FILE",
                       help="a spectral library of any size (.sli/.csv/.npy): sparse abundances of its spectra "
                            "(kapy.sparse_unmix); writes the spectra that occur (abundance >= "
                            f"{OCCURS_ABUNDANCE:g} in {OCCURS_FRACTION:.1%} of the pixels) and a band of the fit's "
                            "RMS residual")
    sub.add_argument("--keep", choices=("found", "all"), default="found",
                     help="with --library: write the spectra that occur (found) or every spectrum (all)")
    options.function_options(sub, sparse_unmix, ("lam",))
    sub.add_argument("--subspace", type=_subspace, default="auto", metavar="K|auto|none",
                     help="with --library: prune the library to the 2 K + 2 spectra nearest to the pixels' K "
                          "dimensional signal subspace; auto: K from kapy.estimate_count, none: every spectrum "
                          "(default: %(default)s)")
    sub.add_argument("--method", choices=UNMIX_SOLVERS, default="fcls",
                     help="fcls: non-negative, summing to one; ncls: non-negative (default: %(default)s)")
    options.function_options(sub, ncls, ("tol",))
    options.nodata_option(sub, "; their abundances are NaN")
    options.finding_options(sub)
    options.threads_option(sub, chunks="rows")
    options.progress_option(sub)
    sub.set_defaults(run=run, check=check)


def _subspace(text: str) -> int | str | None:
    """--subspace's value: a whole number, 'auto' or 'none' (no pruning)."""
    if text in ("auto", "none"):
        return None if text == "none" else text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a whole number, auto or none, got {text!r}") from None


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
    if args.library is not None:
        run_library(args)
        return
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


def run_library(args: argparse.Namespace) -> None:
    """``--library``: the library put onto the scene's bands, every pixel
    unmixed in memory by ``sparse_unmix``, and the abundances of the spectra
    that occur (or all, with ``--keep all``) written with their names, most
    abundant first, then one band of each pixel's RMS residual
    ||A x - y|| / sqrt(bands).

    Raises
    ------
    ImageFileError
        A file that cannot be read or written, or a library that does not
        fit the scene's bands.
    TypeError, ValueError
        An option or pixels the solver refuses.
    """
    if args.scheduler:
        raise ValueError("--library unmixes in memory; leave out --scheduler")
    image = options.read_input(args)
    library = io.read_endmembers(args.library)
    matrix = io.endmembers_for(library, image)
    names = list(library.names or io.endmember_names(matrix.shape[1]))
    data = np.asarray(image.data, dtype=np.float64)
    abundances = sparse_unmix(matrix, data, args.lam, subspace=args.subspace, nodata=options.nodata(args, image),
                              threads=args.threads, progress=args.progress)
    valid = ~np.isnan(abundances[:, :, 0])
    fit = np.einsum("bm,rcm->rcb", matrix, np.nan_to_num(abundances))
    residual = np.sqrt(np.mean((fit - data) ** 2, axis=2))
    residual[~valid] = np.nan
    if args.keep == "all":
        keep = np.arange(matrix.shape[1])
    else:
        keep = occurring(abundances[valid])
    means = np.nanmean(abundances[valid], axis=0) if valid.any() else np.zeros(matrix.shape[1])
    order = keep[np.argsort(-means[keep], kind="stable")]
    result = np.concatenate([abundances[:, :, order], residual[:, :, None]], axis=2)
    band_names = [names[k] for k in order] + ["residual"]
    metadata = image.metadata.for_result(band_names=band_names, nodata=float("nan"))
    options.write_result(args, result.astype(_image.ABUNDANCE_DTYPE), metadata)
    shown = ", ".join(f"{names[k]} ({means[k]:.3f})" for k in order[:8])
    print(f"{args.output}: {len(keep)} of {matrix.shape[1]} library spectra "
          f"{'written' if args.keep == 'all' else 'found'}{': ' + shown if shown else ''}"
          f"{' ...' if len(order) > 8 else ''}")
