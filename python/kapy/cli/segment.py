"""``kapy segment``: superpixels of a scene file, as an integer label map."""

from __future__ import annotations

import argparse

import numpy as np

from .. import _image, connect
from ..segment import superpixels
from . import options

# superpixels' parameters offered as options, under their own names.
SEGMENT_OPTIONS = ("n_segments", "n_iterations")



def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("segment", help="cut the scene into superpixels (an integer label map)")
    options.input_options(sub)
    options.output_options(sub)
    options.function_options(sub, superpixels, SEGMENT_OPTIONS)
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
