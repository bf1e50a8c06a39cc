"""The options the subcommands share, and the input and output they stand
for: the scene file with its band selection, the result file and its
layout, the no-data value, where the work runs.

Bands on the command line are numbered from 1, as in a file's header;
kapy's functions count them from 0.
"""

from __future__ import annotations

import argparse
import contextlib
import inspect
import re
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .. import _cluster, _notes, io
from .._cluster import connect
from ..count import COUNT_METHODS
from ..endmembers import METHODS as ENDMEMBER_METHODS

if TYPE_CHECKING:
    import dask.array
    import distributed


def input_options(sub: argparse.ArgumentParser) -> None:
    """The input file and its band selection, as every subcommand takes them."""
    sub.add_argument("input", help="scene file: ENVI (.hdr or its data file), GeoTIFF or other GDAL raster, .npy, "
                                   ".mat, or a mission product as delivered (EMIT .nc, EnMAP SPECTRAL_IMAGE, "
                                   "PRISMA L2D .he5, AVIRIS-NG/AVIRIS-3 reflectance)")
    sub.add_argument("--variable", help="the variable holding the cube, for a .mat file with several")
    sub.add_argument("--bands", type=band_list, metavar="LIST",
                     help="bands to use, numbered from 1: e.g. 1-100,120,130-200")
    sub.add_argument("--drop-bad-bands", action="store_true", help="leave out the bands the file marks bad (bbl)")
    sub.add_argument("--ortho", action="store_true",
                     help="an EMIT swath on its map grid through the file's geometry lookup table (GLT)")
    sub.add_argument("--mask-file", metavar="FILE",
                     help="EMIT: the mask file (EMIT_L2A_MASK) whose flagged pixels (cloud, water, ...) become "
                          "no-data; 'auto' for the granule's mask file beside the input")
    sub.add_argument("--quality", type=_quality_layers, metavar="LIST",
                     help="EnMAP: quality layers whose flagged pixels become no-data, e.g. cloud,haze,snow,cirrus,"
                          "pixelmask, or 'all'")


def _quality_layers(text: str) -> bool | list[str]:
    """``--quality``'s layers: "all" or a comma-separated list of names."""
    return True if text.strip().lower() == "all" else [part.strip() for part in text.split(",") if part.strip()]


def _product_options(args: argparse.Namespace) -> dict:
    """How the input is read if it is a mission product (``--ortho``,
    ``--mask-file``, ``--quality``)."""
    mask_file = True if args.mask_file == "auto" else args.mask_file
    return dict(ortho=args.ortho, mask_file=mask_file, quality=args.quality)


def output_options(sub: argparse.ArgumentParser) -> None:
    """The output file and its layout, for the subcommands that write a raster."""
    sub.add_argument("output", help="result file: .hdr/.img (ENVI) or .tif (GeoTIFF)")
    sub.add_argument("--format", choices=("envi", "gtiff"), help="output format (default: by the extension)")
    sub.add_argument("--interleave", choices=("bsq", "bil", "bip"), default="bsq",
                     help="interleave of an ENVI output (default: %(default)s)")


def nodata_option(sub: argparse.ArgumentParser, result_note: str = "") -> None:
    """``--nodata``; ``result_note`` tells what becomes of such pixels."""
    sub.add_argument("--nodata", type=float,
                     help=f"value marking pixels without data (default: the file's no-data value){result_note}")


def nodata(args: argparse.Namespace, image: io.Image) -> float | None:
    """The no-data value given on the command line, else the file's."""
    return image.nodata if args.nodata is None else args.nodata


def thread_cap_option(sub: argparse.ArgumentParser, note: str = "") -> None:
    """``--threads`` alone, for work done here."""
    sub.add_argument("--threads", type=positive_int, help=f"cap on worker threads (default: all cores{note})")


def threads_option(sub: argparse.ArgumentParser, chunks: str | None = None) -> None:
    """``--threads``, ``--scheduler`` and ``--skip-bad-workers``: where the
    work runs; ``chunks`` adds how the cluster's work is cut: "rows" for
    ``--chunk-rows``, "tiles" for ``--tile``."""
    thread_cap_option(sub, "; on a cluster, one per task")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on the Dask scheduler at ADDRESS (e.g. tcp://host:8786): its workers read the "
                          "scene in chunks (at the same path) and compute the result, written here as it comes")
    sub.add_argument("--skip-bad-workers", action="store_true",
                     help="with --scheduler, run on the workers that load the package and its plug-ins and leave "
                          "out the others (by default any such worker stops the command before work starts)")
    if chunks == "rows":
        sub.add_argument("--chunk-rows", type=positive_int, metavar="N",
                         help="with --scheduler, rows of the scene per task (default: from the workers' memory "
                              "limits, at least 3 tasks per worker thread)")
    elif chunks == "tiles":
        sub.add_argument("--tile", type=positive_int, metavar="N",
                         help="with --scheduler, the side of the square tiles worked on (default: from the "
                              "workers' memory limits, at least 3 tiles per worker thread)")


def progress_option(sub: argparse.ArgumentParser) -> None:
    """``--no-progress``, which sets ``progress`` False (True by default)."""
    sub.add_argument("--no-progress", dest="progress", action="store_false",
                     help="no progress bar (a bar shows only when standard error is a terminal)")


def choice_option(sub: argparse.ArgumentParser, function: Callable, name: str, choices: Sequence[str]) -> None:
    """An option for ``function``'s parameter ``name``, one of ``choices``,
    with its default and its docstring's words (see ``parameter_help``)."""
    default = inspect.signature(function).parameters[name].default
    sub.add_argument("--" + name.replace("_", "-"), choices=choices, default=default, dest=name,
                     help=f"{parameter_help(function, name)[0]} (default: {default})")


def finding_options(sub: argparse.ArgumentParser) -> None:
    """How endmembers are found: ``--n-endmembers``, ``--count``, ``--find`` and ``--seed``."""
    sub.add_argument("--n-endmembers", type=positive_int, metavar="N", dest="n_endmembers",
                     help="how many endmembers to find (default: estimated from the scene)")
    renamed_flag(sub, "--n", "--n-endmembers", type=positive_int)
    sub.add_argument("--count", choices=COUNT_METHODS, default=COUNT_METHODS[0],
                     help="how to estimate their number without --n-endmembers (default: %(default)s)")
    sub.add_argument("--find", choices=ENDMEMBER_METHODS, default="vca",
                     help="how to find them: " + ", ".join(ENDMEMBER_METHODS) + " (default: %(default)s)")
    sub.add_argument("--seed", type=int, default=0, help="seed of vca's random directions (default: %(default)s)")


def function_options(sub: argparse.ArgumentParser, function: Callable, names: Sequence[str],
                      required: Sequence[str] = ()) -> None:
    """Options for ``function``'s keyword parameters ``names``, with its
    defaults and its docstring's words for them (``parameter_help``), so
    that the command and the function cannot drift apart; a default of None
    is left to the function, the option's type taken from the parameter's
    annotation (an int, else a float).

    The flags are the parameter names (``n_iterations`` becomes
    ``--n-iterations``), which scripts call the command with: a renamed
    parameter needs its old flag kept as an alias."""
    params = inspect.signature(function).parameters
    old_names = {new: old for old, new in getattr(function, "renamed_arguments", {}).items()}
    for name in names:
        default = params[name].default
        if default is None:
            kind = int if str(params[name].annotation).startswith("int") else float
        else:
            kind = float if isinstance(default, float) else type(default)
        flag = "--" + name.replace("_", "-")
        words, default_words = parameter_help(function, name)
        if name in required:
            sub.add_argument(flag, type=float, required=True, dest=name, help=words)
        else:
            shown = default_words if default is None and default_words else \
                f"default: {'automatic' if default is None else default}"
            sub.add_argument(flag, type=kind, default=default, dest=name, help=f"{words} ({shown})")
        if name in old_names:
            renamed_flag(sub, "--" + old_names[name].replace("_", "-"), flag, type=kind)


def parameter_help(function: Callable, name: str) -> tuple[str, str | None]:
    """What ``function``'s docstring says of parameter ``name``, for an
    option's help: its first sentence (what it does, its unit and range),
    and the sentence that says what it is by default, if there is one.

    Examples
    --------
    >>> from kapy.segment import superpixels
    >>> parameter_help(superpixels, "n_iterations")[0]
    'assignment and update rounds, 0 .. 10000 (0 gives one segment)'
    """
    lines = (inspect.getdoc(function) or "").splitlines()
    text, inside = [], False
    for line in lines:
        if not line.startswith(" ") and " : " in line + " ":
            inside = name in [part.strip() for part in line.split(":")[0].split(",")]
        elif inside:
            if not line.strip():
                break
            text.append(line.strip())
    words = re.sub(r"``([^`]*)``", r"\1", " ".join(text))
    sentences = [s.strip().rstrip(".") for s in re.split(r"(?<=[.;])\s+(?=[A-Z(])|;\s+(?=by default)", words)
                 if s.strip()]
    if not sentences:
        return f"{function.__name__}'s {name}", None
    by_default = next((s for s in sentences[1:] if s.lower().startswith("by default")), None)
    if by_default is None:
        found = re.search(r"(?:;|,)\s*(by default [^;]*)$", sentences[0], re.I)
        if found:
            by_default = found.group(1)
            sentences[0] = sentences[0][:found.start()]
    first = sentences[0][:1].lower() + sentences[0][1:]
    return first, None if by_default is None else "default: " + by_default[len("by default "):]


def renamed_flag(sub: argparse.ArgumentParser, old: str, new: str, **kwargs) -> None:
    """Take ``old``, a flag renamed ``new``, for one more release: hidden from
    the help, it sets the same value and says on standard error that it is
    going."""
    class Renamed(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            print(f"{sub.prog}: {old} is now {new}; the old name goes in the next release",
                  file=sys.stderr)
            setattr(namespace, self.dest, values)

    sub.add_argument(old, action=Renamed, dest=new[2:].replace("-", "_"), default=argparse.SUPPRESS,
                     help=argparse.SUPPRESS, **kwargs)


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


def positive_int(text: str) -> int:
    """An option's integer >= 1, or the argparse error that says why not."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, got {value}")
    return value


def read_input(args: argparse.Namespace, chunk_rows: int | None = None, header_only: bool = False) -> io.Image:
    """Read the input scene with the band selection of the command line.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line (``input``, ``variable``, ``bands``,
        ``drop_bad_bands`` and the product options ``ortho``,
        ``mask_file``, ``quality``).
    chunk_rows : int, optional
        For the scheduler's workers: only the file's header is read here,
        and the data is a Dask array whose tasks read ``chunk_rows`` rows
        each.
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
    if chunk_rows is not None:
        image = io.read_lazy_image(args.input, chunk_rows, variable=args.variable, **_product_options(args))
    elif header_only:
        header = io.read_header(args.input, variable=args.variable, **_product_options(args))
        image = header.image(np.broadcast_to(np.zeros((), header.dtype), header.shape))
    else:
        image = io.read_image(args.input, variable=args.variable, **_product_options(args))
    if args.bands is not None:
        outside = args.bands[args.bands >= image.shape[2]]
        if outside.size:
            raise io.ImageFileError(args.input, f"--bands names band {int(outside[0]) + 1}, but the file has "
                                    f"{image.shape[2]} bands")
        image = image.select_bands(args.bands)
    if args.drop_bad_bands:
        image = image.drop_bad_bands()
    if getattr(args, "output", None) is not None and image.file_format == "GTiff" and \
            not (image.georef is not None and image.georef.crs):
        _notes.note(f"{args.input}: a GeoTIFF without a coordinate reference system; the results carry none either")
    return image


def write_result(args: argparse.Namespace, result: np.ndarray, metadata: io.Metadata) -> None:
    """Write a result computed in memory to the output file.

    Parameters
    ----------
    args : argparse.Namespace
        The parsed command line (``output``, ``format``, ``interleave``).
    result : (rows, cols, bands) or (rows, cols) ndarray
        The result, on the input's grid; a label map is written as one band.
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


@dataclass(frozen=True)
class Cluster:
    """The cluster a command runs on: its client and the workers that can
    run the work, those alone when ``--skip-bad-workers`` left some out."""

    client: "distributed.Client"
    workers: list[_cluster.Worker]
    restricted: bool

    @property
    def addresses(self) -> list[str] | None:
        """The workers the tasks are held to, or None for any."""
        return [w.address for w in self.workers] if self.restricted else None


@contextlib.contextmanager
def cluster(args: argparse.Namespace, plugins: Sequence[str]) -> Iterator[Cluster]:
    """Connect to ``--scheduler`` and check, before any work, that every
    worker loads kapy and ``plugins`` (see ``kapy._cluster.check_workers``).

    Raises
    ------
    ValueError
        The scheduler cannot be reached.
    ClusterError
        Workers that cannot run the work, named (unless
        ``--skip-bad-workers`` and some can).
    """
    import dask

    with _cluster.quiet_logging(), connect(args.scheduler) as client, _cluster.failures_explained(client):
        workers = _cluster.check_workers(client, plugins, skip_bad=args.skip_bad_workers)
        on = Cluster(client, workers, restricted=len(workers) < len(client.scheduler_info()["workers"]))
        # Every task built inside, not only those of the result, kept off
        # the workers left out (denoising's noise estimate runs one early).
        held = dask.annotate(workers=on.addresses, allow_other_workers=False) if on.restricted else \
            contextlib.nullcontext()
        with held:
            yield on


def write_on_cluster(args: argparse.Namespace, on: Cluster, lazy: "dask.array.Array", metadata: io.Metadata,
                     task_bytes: int, remedy: str) -> None:
    """``io.write_lazy`` to the output file of the command line, on the
    workers of ``on``; a worker that dies on a task is reported with the
    task's size (``task_bytes``) and ``remedy``, the option that makes
    tasks smaller."""
    with _cluster.failures_explained(on.client, task_bytes / 2**20, remedy):
        io.write_lazy(args.output, lazy, metadata, on.client, format=args.format, interleave=args.interleave,
                      workers=on.addresses)
