"""``kapy denoise``: non-local low-rank denoising of a scene file."""

from __future__ import annotations

import argparse
from dataclasses import replace

import numpy as np

from ..denoise import denoise_ngmeet
from ..lazy import sizes
from . import options

# denoise_ngmeet's parameters offered as options, under their own names.
DENOISE_OPTIONS = ("sigma", "patch_size", "search_radius", "grid_step", "n_iterations", "subspace_dim",
                   "group_size", "wnnm_constant", "noise_scale")


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("denoise", help="remove Gaussian noise (non-local low-rank denoising)")
    options.input_options(sub)
    options.output_options(sub)
    options.function_options(sub, denoise_ngmeet, DENOISE_OPTIONS)
    options.nodata_option(sub, "; written back there")
    options.threads_option(sub, chunks="tiles")
    options.progress_option(sub)
    sub.set_defaults(run=run)


def run(args: argparse.Namespace) -> None:
    """Denoise the input and write the result.

    In memory, the noise level assumed for each band is printed afterwards;
    with ``--scheduler`` the workers denoise tiles (see ``on_cluster`` and
    ``denoise_ngmeet``'s notes on tiles) and nothing is printed.

    Raises
    ------
    ImageFileError
        The input cannot be read or the output written.
    TypeError, ValueError
        An option ``denoise_ngmeet`` refuses, named as the function calls it.
    """
    if args.scheduler:
        on_cluster(args)
        return
    image = options.read_input(args)
    kwargs = {name: getattr(args, name) for name in DENOISE_OPTIONS}
    nodata = options.nodata(args, image)
    result, levels = denoise_ngmeet(np.asarray(image.data), nodata=nodata, return_sigma=True, threads=args.threads,
                                    progress=args.progress, **kwargs)
    options.write_result(args, result, replace(image.metadata, nodata=nodata))
    for line in describe_levels(levels, estimated=args.sigma is None):
        print(f"{args.output}: {line}")


def on_cluster(args: argparse.Namespace) -> None:
    """The scene denoised by the workers of ``--scheduler`` in square tiles
    (``--tile``, or the largest whose tile with its overlap a worker
    thread's share of its memory holds, at least 3 tiles per thread), read
    in chunks of rows no larger than a task."""
    header = options.read_input(args, header_only=True)
    kwargs = {name: getattr(args, name) for name in DENOISE_OPTIONS}
    nodata = options.nodata(args, header)
    with options.cluster(args, ["ngmeet_denoise"]) as on:
        rows, cols, bands = header.shape
        overlap = args.search_radius + args.patch_size
        pixel_bytes = sizes.denoise_pixel_bytes(header.file_bands)
        side = sizes.tile_side(rows, cols, pixel_bytes, overlap, on.workers, args.tile)
        read_rows = sizes.chunk_rows(rows, cols * header.file_bands * header.dtype.itemsize, on.workers)
        scene = options.read_input(args, chunk_rows=min(side, read_rows)).data.rechunk(
            (sizes.even_chunks(rows, side), sizes.even_chunks(cols, side), -1))
        lazy = denoise_ngmeet(scene, nodata=nodata, threads=args.threads, **kwargs)
        options.write_on_cluster(args, on, lazy, replace(header.metadata, nodata=nodata),
                                 (side + 2 * overlap) ** 2 * pixel_bytes, f"pass --tile below {side}")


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
