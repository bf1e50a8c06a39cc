"""``kapy segment``: superpixels of a scene file, as an integer label map."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, connect, io
from ..segment import superpixels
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
    options.nodata_option(sub, "; labelled 0")
    options.threads_option(sub)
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
    image = options.read_input(args, lazy=bool(args.scheduler))
    kwargs = {name: getattr(args, name) for name in SEGMENT_OPTIONS}
    kwargs["guide"] = read_guide(args.guide, image.shape[:2])
    nodata = options.nodata(args, image)
    metadata = image.metadata.for_result(band_names=("segment",), nodata=_image.LABEL_NODATA)
    if args.scheduler:
        labels, count = superpixels(options.lazy_input(image, options.TILE), nodata=nodata, threads=args.threads,
                                    **kwargs)
        with connect(args.scheduler) as client:
            options.write_lazy(args, client, labels.astype(_image.LABEL_DTYPE), metadata)
            count = int(client.compute(count).result())
    else:
        labels, count = superpixels(np.asarray(image.data), nodata=nodata, threads=args.threads,
                                    progress=args.progress, **kwargs)
        options.write_result(args, labels.astype(_image.LABEL_DTYPE), metadata)
    print(f"{args.output}: {count} segments")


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
