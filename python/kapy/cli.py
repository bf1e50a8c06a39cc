"""The ``kapy`` command: scene files in, results out.

    kapy info scene.hdr
    kapy denoise scene.hdr denoised.tif --sigma 0.02
    kapy denoise scene.hdr denoised.tif --drop-bad-bands    (noise levels estimated and printed)
    kapy segment scene.hdr labels.tif --n-segments 300
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --method fcls
    kapy endmembers scene.hdr endmembers.csv --n 5
    kapy unmix scene.hdr abundances.hdr --endmembers library.sli --scheduler tcp://host:8786

Each subcommand is one small function over kapy's own functions; their
parameters become options with the same defaults. Exit status: 0 on success,
1 when the work fails (the message names the file and what is wrong), 2 on a
usage error, 130 when interrupted (Ctrl-C).

Bands on the command line are numbered from 1, as in a file's header; kapy's
functions count them from 0.
"""

from __future__ import annotations

import argparse
import inspect
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import replace
from typing import TYPE_CHECKING

import numpy as np

from . import _progress, io, masking
from .denoise import denoise_ngmeet
from .endmembers import METHODS as ENDMEMBER_METHODS, endmembers as find_endmembers
from .segment import superpixels
from .unmix import fcls, ncls

if TYPE_CHECKING:
    import dask.array

__all__ = ["main", "build_parser"]

# Result types on disk: abundances as the solver returns them, labels as integers.
LABEL_DTYPE = np.int32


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
    for add in (_add_info, _add_denoise, _add_segment, _add_unmix, _add_endmembers):
        add(commands)
    return parser


# -- shared options -------------------------------------------------------------

def _input_options(sub: argparse.ArgumentParser) -> None:
    """The input file and its band selection, as every subcommand takes them."""
    sub.add_argument("input", help="scene file: ENVI (.hdr or its data file), GeoTIFF or other GDAL raster, .npy, .mat")
    sub.add_argument("--variable", help="the variable holding the cube, for a .mat file with several")
    sub.add_argument("--bands", type=band_list, metavar="LIST",
                     help="bands to use, numbered from 1: e.g. 1-100,120,130-200")
    sub.add_argument("--drop-bad-bands", action="store_true", help="leave out the bands the file marks bad (bbl)")


def _output_options(sub: argparse.ArgumentParser) -> None:
    """The output file and its layout, for the subcommands that write a raster."""
    sub.add_argument("output", help="result file: .hdr/.img (ENVI) or .tif (GeoTIFF)")
    sub.add_argument("--format", choices=("envi", "gtiff"), help="output format (default: by the extension)")
    sub.add_argument("--interleave", choices=("bsq", "bil", "bip"), default="bsq",
                     help="interleave of an ENVI output (default: %(default)s)")


def _nodata_option(sub: argparse.ArgumentParser, result_note: str = "") -> None:
    """``--nodata``; ``result_note`` tells what becomes of such pixels."""
    sub.add_argument("--nodata", type=float,
                     help=f"value marking pixels without data (default: the file's no-data value){result_note}")


def _nodata(args: argparse.Namespace, image: io.Image) -> float | None:
    """The no-data value given on the command line, else the file's."""
    return image.nodata if args.nodata is None else args.nodata


def _threads_option(sub: argparse.ArgumentParser) -> None:
    """``--threads`` and ``--scheduler``: where the work runs."""
    sub.add_argument("--threads", type=_positive_int, help="cap on worker threads (default: all cores)")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on the Dask scheduler at ADDRESS (e.g. tcp://host:8786): its workers read the "
                          "scene in chunks (at the same path) and compute the result, written here as it comes")


def _progress_option(sub: argparse.ArgumentParser) -> None:
    """``--no-progress``, which sets ``progress`` False (True by default)."""
    sub.add_argument("--no-progress", dest="progress", action="store_false",
                     help="no progress bar (a bar shows only when standard error is a terminal)")


def _function_options(sub: argparse.ArgumentParser, function: Callable, names: Sequence[str],
                      required: Sequence[str] = ()) -> None:
    """Options for ``function``'s keyword parameters ``names``, with its
    defaults, so that the command and the function cannot drift apart; a
    default of None is taken as a float left to the function."""
    params = inspect.signature(function).parameters
    for name in names:
        default = params[name].default
        kind = float if isinstance(default, float) or default is None else type(default)
        flag = "--" + name.replace("_", "-")
        if name in required:
            sub.add_argument(flag, type=float, required=True, dest=name)
        else:
            shown = "automatic" if default is None else default
            sub.add_argument(flag, type=kind, default=default, dest=name,
                             help=f"{function.__name__}'s {name} (default: {shown})")


def band_list(text: str) -> np.ndarray:
    """Parse a ``--bands`` list.

    Parameters
    ----------
    text : str
        Band numbers from 1 and upward ranges, separated by commas:
        "1-10,15".

    Returns
    -------
    ndarray of int
        The bands as indices from 0, in the order given (repeats kept).

    Raises
    ------
    argparse.ArgumentTypeError
        A part that is not a number or range, a band below 1, or a range
        that goes downwards.

    Examples
    --------
    >>> band_list("1-3,7").tolist()
    [0, 1, 2, 6]
    """
    index = []
    for part in text.split(","):
        part = part.strip()
        try:
            low, _, high = part.partition("-")
            low, high = int(low), int(high or low)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{part!r} is not a band number or range such as 5 or 10-20") from None
        if low < 1 or high < low:
            raise argparse.ArgumentTypeError(f"{part!r}: bands are numbered from 1, ranges go upwards")
        index.extend(range(low - 1, high))
    return np.array(index)


def _positive_int(text: str) -> int:
    """An option's integer >= 1, or the argparse error that says why not."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, got {value}")
    return value


def read_input(args: argparse.Namespace, lazy: bool = False, header_only: bool = False) -> io.Image:
    """Read the input scene with the band selection of the command line.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line (``input``, ``variable``, ``bands``,
        ``drop_bad_bands``).
    lazy : bool, optional
        For the scheduler's workers: only the file's header is read here,
        and the data is a Dask array whose tasks read ``TILE`` rows each.
    header_only : bool, optional
        Only the file's header is read, and the pixels are a stand-in of
        the file's shape and type that holds no memory: for what needs the
        scene's description alone.

    Returns
    -------
    Image
        The scene, ``--bands`` applied first, then ``--drop-bad-bands``;
        the data stays in the file until it is read.

    Raises
    ------
    ImageFileError
        A file that cannot be read, a band beyond the file's, or every
        band marked bad.
    """
    if lazy:
        image = io.read_lazy_image(args.input, TILE, variable=args.variable)
    elif header_only:
        header = io.read_header(args.input, variable=args.variable)
        image = header.image(np.broadcast_to(np.zeros((), header.dtype), header.shape))
    else:
        image = io.read_image(args.input, variable=args.variable)
    if args.bands is not None:
        outside = args.bands[args.bands >= image.shape[2]]
        if outside.size:
            raise io.ImageFileError(args.input, f"--bands names band {int(outside[0]) + 1}, but the file has "
                                    f"{image.shape[2]} bands")
        image = image.select_bands(args.bands)
    if args.drop_bad_bands:
        image = image.drop_bad_bands()
    return image


def write_result(args: argparse.Namespace, image: io.Image, result: np.ndarray, metadata: io.Metadata) -> None:
    """Write a result computed in memory to the output file.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line (``output``, ``format``, ``interleave``).
    image : Image
        The input scene (its grid is the result's).
    result : (rows, cols, bands) or (rows, cols) ndarray
        The result; a label map is written as one band.
    metadata : Metadata
        Written with it (georeferencing, band names, no-data value).

    Raises
    ------
    ImageFileError
        The output cannot be written; an earlier file there stays as it was.
    """
    if result.ndim == 2:
        result = result[:, :, None]
    io.write_image(args.output, io.Image(result, metadata), format=args.format, interleave=args.interleave)


# -- info -------------------------------------------------------------------------

def _add_info(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("info", help="print a scene file's sizes and metadata")
    _input_options(sub)
    sub.set_defaults(run=run_info)


def run_info(args: argparse.Namespace) -> None:
    """``kapy info``: print the input's sizes and metadata on standard output.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line.

    Raises
    ------
    ImageFileError
        As for ``read_input``.
    """
    # The description is all in the header: a scene far larger than memory
    # is described without reading a pixel.
    image = read_input(args, header_only=True)
    for label, value in describe(image):
        print(f"{label + ':':<16}{value}")


def describe(image: io.Image) -> list[tuple[str, str]]:
    """What ``kapy info`` prints about a scene.

    Parameters
    ----------
    image : Image
        The scene, as read (with any band selection).

    Returns
    -------
    list of (str, str)
        (label, text) lines for people: file and layout, size, bands used,
        wavelengths, band names, bad bands, no-data value, georeferencing
        and description; band numbers from 1.
    """
    rows, cols, bands = image.shape
    layout = ", ".join(x for x in (image.file_format, image.interleave,
                                   image.byte_order and image.byte_order + "-endian") if x)
    lines = [("file", f"{image.path} ({layout})"),
             ("size", f"{rows} rows x {cols} columns x {bands} bands, {image.dtype.name}")]
    if image.file_bands != bands:
        lines.append(("bands used", _numbers(image.band_index)))
    if image.wavelengths is not None:
        units = f" {image.wavelength_units}" if image.wavelength_units else ""
        lines.append(("wavelengths", f"{image.wavelengths.min():g} to {image.wavelengths.max():g}{units}"))
    else:
        lines.append(("wavelengths", "none"))
    if image.band_names is not None:
        lines.append(("band names", ", ".join(image.band_names)))
    bad = image.bad_bands
    lines.append(("bad bands", "none marked" if bad is None or not bad.any()
                  else f"{int(bad.sum())}: {_numbers(np.flatnonzero(bad))}"))
    lines.append(("no-data value", "none" if image.nodata is None else f"{image.nodata:g}"))
    lines.append(("georeferencing", image.georef.describe() if image.georef else "none"))
    if image.description:
        lines.append(("description", " ".join(image.description.split())))
    return lines


def _numbers(index: Sequence[int] | np.ndarray) -> str:
    """Indices from 0 as band numbers from 1, runs folded: "1-3, 7"."""
    numbers = [int(i) + 1 for i in index]
    runs, start = [], 0
    for i in range(1, len(numbers) + 1):
        if i == len(numbers) or numbers[i] != numbers[i - 1] + 1:
            a, b = numbers[start], numbers[i - 1]
            runs.append(str(a) if a == b else f"{a}-{b}")
            start = i
    return ", ".join(runs)


# -- denoise ----------------------------------------------------------------------

DENOISE_OPTIONS = ("sigma", "patch_size", "search_radius", "grid_step", "iteration_count", "subspace_dim",
                   "group_size", "wnnm_constant", "noise_scale")


def _add_denoise(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("denoise", help="remove Gaussian noise (non-local low-rank denoising)")
    _input_options(sub)
    _output_options(sub)
    _function_options(sub, denoise_ngmeet, DENOISE_OPTIONS)
    _nodata_option(sub, "; written back there")
    _threads_option(sub)
    _progress_option(sub)
    sub.set_defaults(run=run_denoise)


def run_denoise(args: argparse.Namespace) -> None:
    """``kapy denoise``: denoise the input and write the result.

    In memory, the noise level assumed for each band is printed afterwards;
    with ``--scheduler`` the workers denoise tiles of ``TILE`` x ``TILE``
    pixels (see ``denoise_ngmeet``'s notes on tiles) and nothing is printed.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line.

    Raises
    ------
    ImageFileError
        The input cannot be read or the output written.
    TypeError, ValueError
        An option ``denoise_ngmeet`` refuses, named as the function calls it.
    """
    image = read_input(args, lazy=bool(args.scheduler))
    options = {name: getattr(args, name) for name in DENOISE_OPTIONS}
    nodata = _nodata(args, image)
    if args.scheduler:
        lazy = denoise_ngmeet(lazy_input(image, TILE), nodata=nodata, threads=args.threads, **options)
        write_lazy(args, lazy, replace(image.metadata, nodata=nodata))
        return
    result, levels = denoise_ngmeet(np.asarray(image.data), nodata=nodata, return_sigma=True, threads=args.threads,
                                    progress=args.progress, **options)
    write_result(args, image, result, replace(image.metadata, nodata=nodata))
    for line in describe_levels(levels, estimated=args.sigma is None):
        print(f"{args.output}: {line}")


def describe_levels(levels: np.ndarray, estimated: bool) -> list[str]:
    """What ``kapy denoise`` prints about the noise levels it assumed.

    Parameters
    ----------
    levels : (bands,) ndarray of float
        The level assumed in each band, as ``denoise_ngmeet`` returns them
        with ``return_sigma``.
    estimated : bool
        Whether the levels were estimated rather than given.

    Returns
    -------
    list of str
        One line when every band has the same level; otherwise a summary
        line and a line of every level.
    """
    source = "estimated" if estimated else "given"
    if np.ptp(levels) == 0:
        return [f"noise level {source}, {levels[0]:.6g} in every band"]
    return [f"noise level {source} per band, {levels.min():.6g} to {levels.max():.6g} (median "
            f"{np.median(levels):.6g}); bands whitened, each divided by its level",
            "noise levels: " + " ".join(f"{level:.6g}" for level in levels)]


# -- segment ----------------------------------------------------------------------

SEGMENT_OPTIONS = ("n_segments", "n_iterations")


def _add_segment(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("segment", help="cut the scene into superpixels (an integer label map)")
    _input_options(sub)
    _output_options(sub)
    _function_options(sub, superpixels, SEGMENT_OPTIONS)
    _nodata_option(sub, "; labelled 0")
    _threads_option(sub)
    _progress_option(sub)
    sub.set_defaults(run=run_segment)


def run_segment(args: argparse.Namespace) -> None:
    """``kapy segment``: write the superpixel label map (int32, one band,
    0 where no data) and print the number of segments.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line.

    Raises
    ------
    ImageFileError
        The input cannot be read or the output written.
    TypeError, ValueError
        An option or a scene ``superpixels`` refuses.
    """
    image = read_input(args, lazy=bool(args.scheduler))
    options = {name: getattr(args, name) for name in SEGMENT_OPTIONS}
    metadata = image.metadata.for_result(band_names=("segment",))
    if args.scheduler:
        labels, count = superpixels(lazy_input(image, TILE), nodata=_nodata(args, image), threads=args.threads,
                                    **options)
        count = write_lazy(args, labels.astype(LABEL_DTYPE), metadata, count)
    else:
        labels, count = superpixels(np.asarray(image.data), nodata=_nodata(args, image), threads=args.threads,
                                    progress=args.progress, **options)
        write_result(args, image, labels.astype(LABEL_DTYPE), metadata)
    print(f"{args.output}: {count} segments")


# -- unmix ------------------------------------------------------------------------

UNMIX_METHODS = {"fcls": fcls, "ncls": ncls}


def _add_unmix(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("unmix", help="abundances of given endmembers in every pixel")
    _input_options(sub)
    _output_options(sub)
    sub.add_argument("--endmembers", metavar="FILE",
                     help="endmember spectra: .npy/.csv/.mat (bands x p) or an ENVI spectral library (.sli); "
                          "without it they are found in the scene (see kapy endmembers)")
    sub.add_argument("--method", choices=tuple(UNMIX_METHODS), default="fcls",
                     help="fcls: non-negative, summing to one; ncls: non-negative (default: %(default)s)")
    _function_options(sub, ncls, ("tol",))
    _nodata_option(sub, "; their abundances are NaN")
    _finding_options(sub)
    _threads_option(sub)
    _progress_option(sub)
    sub.set_defaults(run=run_unmix)


def run_unmix(args: argparse.Namespace) -> None:
    """``kapy unmix``: write the abundances (float64, one band per
    endmember, NaN where no data).

    The endmembers come from ``--endmembers`` (put onto the scene's bands by
    ``io.endmembers_for``) or are found in the scene first. In memory the
    scene is read and solved one block of rows at a time, never held whole.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line.

    Raises
    ------
    ImageFileError
        A file that cannot be read or written, or endmembers that do not
        fit the scene's bands.
    TypeError, ValueError
        An option or pixels the solver refuses.
    """
    image = read_input(args, lazy=bool(args.scheduler))
    if args.endmembers is not None:
        endmembers = io.read_endmembers(args.endmembers)
        matrix, names = io.endmembers_for(endmembers, image), endmembers.names
    else:
        matrix = _found_endmembers(args, image)
        names = tuple(f"endmember {i + 1}" for i in range(matrix.shape[1]))
        print(f"{args.input}: {matrix.shape[1]} endmembers found ({args.find})")
    solve = _unmix_solver(args, matrix)
    nodata = _nodata(args, image)
    rows, cols, _ = image.shape
    metadata = image.metadata.for_result(band_names=names)
    if args.scheduler:
        scene = lazy_input(image, None)
        if nodata is not None:
            # Marked pixels as NaN, which every solver takes as no data.
            scene = scene.map_blocks(_nodata_as_nan, nodata, dtype=np.result_type(scene.dtype, np.float32))
        write_lazy(args, solve(scene, None), metadata)
        return
    # Pixels are solved one row block at a time: the scene is read a block at
    # a time and never held whole. One bar counts the rows of all blocks.
    with io.open_output(args.output, (rows, cols, matrix.shape[1]), np.float64, metadata,
                        format=args.format, interleave=args.interleave) as out, \
            _progress.reporting("kapy unmix", args.progress, "unmix", unit="row", total=rows) as report:
        for start, _, block in image.row_blocks():
            # A block may lie wholly outside the swath; the solvers refuse a
            # call without a pixel, the whole scene has some.
            valid = masking.valid_pixels("kapy unmix", args.input, block, 2, nodata=nodata, allow_empty=True)
            if valid is not None and not valid.any():
                out.write_rows(start, np.full(block.shape[:2] + (matrix.shape[1],), np.nan))
            else:
                out.write_rows(start, solve(block, valid))
            report.show(start + block.shape[0], rows)


def _unmix_solver(args: argparse.Namespace, matrix: np.ndarray) -> Callable:
    """The chosen solver as solve(pixels, mask), the options of ``args`` bound."""
    if args.method == "fcls":
        return lambda block, mask: fcls(matrix, block, mask=mask, threads=args.threads)
    return lambda block, mask: ncls(matrix, block, mask=mask, tol=args.tol, threads=args.threads)


# -- endmembers -------------------------------------------------------------------

def _finding_options(sub: argparse.ArgumentParser) -> None:
    """How endmembers are found: ``--n``, ``--find`` and ``--seed``."""
    sub.add_argument("--n", type=_positive_int, metavar="N",
                     help="how many endmembers to find (default: estimated from the scene)")
    sub.add_argument("--find", choices=ENDMEMBER_METHODS, default="vca",
                     help="how to find them: vca, atgp or nfindr (default: %(default)s)")
    sub.add_argument("--seed", type=int, default=0, help="seed of vca's random directions (default: %(default)s)")


def _add_endmembers(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("endmembers", help="find the endmembers of a scene in its pixels")
    _input_options(sub)
    sub.add_argument("output", help="endmember file: .csv (wavelengths in the first column, when known) or .npy")
    _nodata_option(sub, "; they are never chosen")
    _finding_options(sub)
    sub.set_defaults(run=run_endmembers)


def _found_endmembers(args: argparse.Namespace, image: io.Image) -> np.ndarray:
    """The endmembers found in the whole scene, bands x n."""
    return find_endmembers(np.asarray(image.data), args.n, args.find, seed=args.seed, nodata=_nodata(args, image))


def run_endmembers(args: argparse.Namespace) -> None:
    """``kapy endmembers``: find endmembers in the scene and write them as
    .csv (a column per endmember, the wavelengths first when the scene has
    them) or .npy (bands x n).

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line.

    Raises
    ------
    ValueError
        An output that is neither .csv nor .npy, or an option the finder
        refuses.
    ImageFileError
        The input cannot be read.
    OSError
        The output cannot be written; an earlier file there stays as it was.
    """
    ext = args.output.lower().rsplit(".", 1)[-1] if "." in args.output else ""
    if ext not in ("csv", "npy"):
        raise ValueError(f"{args.output}: endmembers are written as .csv or .npy")
    image = read_input(args)
    matrix = _found_endmembers(args, image)
    # Written beside the destination and moved over it once complete, so a
    # failure never leaves half a file in place of an earlier one.
    temporary = f"{args.output}.{os.getpid()}.partial"
    try:
        with open(temporary, "wb") as f:
            if ext == "npy":
                np.save(f, matrix)
            else:
                names = [f"endmember {i + 1}" for i in range(matrix.shape[1])]
                columns = [matrix]
                if image.wavelengths is not None:
                    units = f" ({image.wavelength_units})" if image.wavelength_units else ""
                    names.insert(0, "wavelength" + units)
                    columns.insert(0, np.asarray(image.wavelengths, dtype=np.float64)[:, None])
                np.savetxt(f, np.hstack(columns), delimiter=",", header=",".join(names), comments="", fmt="%.17g")
        os.replace(temporary, args.output)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    print(f"{args.output}: {matrix.shape[1]} endmembers of {matrix.shape[0]} bands ({args.find})")


# -- on a cluster -------------------------------------------------------------------

# Spatial tiles of the scene for denoising and segmentation on a cluster.
TILE = 512


def _nodata_as_nan(block: np.ndarray, nodata: float) -> np.ndarray:
    """A block (at least float32) with NaN at the pixels that hold ``nodata``
    in every band."""
    block = block.astype(np.result_type(block.dtype, np.float32))
    block[np.all(block == nodata, axis=2)] = np.nan
    return block


def lazy_input(image: io.Image, tile: int | None) -> "dask.array.Array":
    """The input scene as a Dask array that the workers read themselves.

    Parameters
    ----------
    image : Image
        The scene as ``read_input`` returned it with ``lazy``; its band
        selection is in the lazy array.
    tile : int or None
        Rechunk into ``tile`` x ``tile`` spatial tiles, every band in one
        chunk; None keeps the chunks of whole rows.

    Returns
    -------
    dask.array.Array
        Rows x cols x bands, read from the file at the same path on every
        worker.
    """
    lazy = image.data
    return lazy if tile is None else lazy.rechunk((tile, tile, -1))


def write_lazy(args: argparse.Namespace, lazy: "dask.array.Array", metadata: io.Metadata,
               count: "dask.array.Array | None" = None) -> int | None:
    """Compute a lazy result on the scheduler and write it as it comes.

    Every row of chunks is submitted at once and each is written, in order,
    as soon as it is done and then released, so this process holds one row
    of chunks at a time.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line (``scheduler``, ``output``, ``format``,
        ``interleave``).
    lazy : dask.array.Array
        Rows x cols x bands, or rows x cols (written as one band).
    metadata : Metadata
        Written with the data.
    count : dask.array.Array, optional
        A lazy scalar to compute after the result (the segment count).

    Returns
    -------
    int or None
        ``count`` computed, or None without one.

    Raises
    ------
    ValueError
        The scheduler cannot be reached (see ``kapy.connect``).
    ImageFileError
        The output cannot be written; an earlier file there stays as it was.
    """
    from ._cluster import connect

    shape = lazy.shape if lazy.ndim == 3 else lazy.shape + (1,)
    edges = np.concatenate([[0], np.cumsum(lazy.chunks[0])])
    with connect(args.scheduler) as client, \
            io.open_output(args.output, shape, lazy.dtype, metadata, format=args.format,
                           interleave=args.interleave) as out:
        pending = [(int(a), client.compute(lazy[a:b])) for a, b in zip(edges[:-1], edges[1:])]
        for start, future in pending:
            block = future.result()
            out.write_rows(start, block if block.ndim == 3 else block[:, :, None])
            future.release()
        return None if count is None else int(client.compute(count).result())
