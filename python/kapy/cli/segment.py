"""``kapy segment``: superpixels of a scene file, as an integer label map."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, io
from ..lazy import sizes
from ..segment import NONPOSITIVE, superpixels
from . import options

# superpixels' parameters offered as options, under their own names.
SEGMENT_OPTIONS = ("n_segments", "n_iterations", "compactness")



def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("segment", help="cut the scene into superpixels (an integer label map)")
    options.input_options(sub)
    options.output_options(sub)
    options.function_options(sub, superpixels, SEGMENT_OPTIONS)
    sub.add_argument("--guide", metavar="FILE",
                     help="one-band image on the scene's grid whose gradient places the seeds, in any format the "
                          "input takes (default: the mean of the bands used)")
    options.choice_option(sub, superpixels, "nonpositive", NONPOSITIVE)
    options.nodata_option(sub, "; labelled 0")
    options.threads_option(sub, chunks="tiles")
    options.progress_option(sub)
    sub.set_defaults(run=run)


def run(args: argparse.Namespace) -> None:
    """Write the superpixel label map (int32, one band, 0 where no data) and
    print the number of segments.

    Raises
    ------
    ImageFileError
        The input cannot be read or the output written.
    TypeError, ValueError
        An option or a scene ``superpixels`` refuses.
    """
    if args.scheduler:
        count = on_cluster(args)
    else:
        image = options.read_input(args)
        labels, count = superpixels(np.asarray(image.data), nodata=options.nodata(args, image),
                                    threads=args.threads, progress=args.progress,
                                    guide=read_guide(args.guide, image.shape[:2]),
                                    **{name: getattr(args, name) for name in SEGMENT_OPTIONS + ("nonpositive",)})
        options.write_result(args, labels.astype(_image.LABEL_DTYPE), _label_metadata(image))
    print(f"{args.output}: {count} segments")


def _label_metadata(image: io.Image) -> io.Metadata:
    """The label map's metadata: the scene's grid, one band, 0 for no data."""
    return image.metadata.for_result(band_names=("segment",), nodata=_image.LABEL_NODATA)


def on_cluster(args: argparse.Namespace) -> int:
    """The label map computed by the workers of ``--scheduler`` in square
    tiles (``--tile``, or as large as a worker thread's share of its memory
    holds, at least 3 tiles per thread, each rounded to whole steps of the
    seed grid); returns the count of segments."""
    header = options.read_input(args, header_only=True)
    guide = read_guide(args.guide, header.shape[:2])
    with options.cluster(args, ["slic_segment"]) as on:
        rows, cols, _ = header.shape
        pixel_bytes = sizes.segment_pixel_bytes(header.file_bands, header.dtype.itemsize)
        side = sizes.tile_side(rows, cols, pixel_bytes, 1, on.workers, args.tile)
        read_rows = sizes.chunk_rows(rows, cols * header.file_bands * header.dtype.itemsize, on.workers)
        scene = options.read_input(args, chunk_rows=min(side, read_rows)).data.rechunk(
            (sizes.even_chunks(rows, side), sizes.even_chunks(cols, side), -1))
        labels, count = superpixels(scene, nodata=options.nodata(args, header), threads=args.threads, guide=guide,
                                    **{name: getattr(args, name) for name in SEGMENT_OPTIONS + ("nonpositive",)})
        options.write_on_cluster(args, on, labels.astype(_image.LABEL_DTYPE), _label_metadata(header),
                                 side * side * pixel_bytes, f"pass --tile below {side}")
        return int(on.client.compute(count, workers=on.addresses).result())


def read_guide(path: str | None, shape: tuple[int, int]) -> np.ndarray | None:
    """The ``--guide`` image as a rows x cols array, or None without one.

    Raises
    ------
    ImageFileError
        The file cannot be read, holds more than one band, or is not on the
        scene's grid of ``shape`` pixels.
    """
    if path is None:
        return None
    guide = io.read_image(path)
    rows, cols, bands = guide.shape
    if bands != 1:
        raise io.ImageFileError(path, f"--guide takes a one-band image, this one has {bands} bands; write the band "
                                      f"to use (for example one of the scene's) to a file of its own")
    if (rows, cols) != tuple(shape):
        raise io.ImageFileError(path, f"--guide is {rows} x {cols} pixels but the scene is {shape[0]} x {shape[1]}; "
                                      f"give a guide on the scene's grid")
    return np.asarray(guide.data[:, :, 0])
