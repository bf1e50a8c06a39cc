"""``kapy quicklook``: a PNG of a scene, an abundance file or a label map."""

from __future__ import annotations

import argparse

from ..quicklook import KINDS, quicklook
from . import options


def add(commands: argparse._SubParsersAction) -> None:
    sub = commands.add_parser("quicklook", help="draw a scene (false colour), abundances (a grid of maps) or a "
                                                "label map (boundaries) as a PNG")
    sub.add_argument("input", help="a scene, abundance or label file, in any format the other commands read")
    sub.add_argument("output", help="the picture to write (.png)")
    sub.add_argument("--kind", choices=KINDS,
                     help="what the input holds (default: told from it: one integer band is a label map; a float "
                          "file of at most 32 bands without wavelengths and values in [0, 1] holds abundances; "
                          "anything else is an image)")
    sub.add_argument("--over", metavar="SCENE", help="a label map's boundaries drawn over this scene, in false "
                                                     "colour (default: the labels in colours)")
    sub.add_argument("--rgb", type=options.band_list, metavar="R,G,B",
                     help="the bands shown as red, green and blue, numbered from 1 (default: chosen by wavelength: "
                          "1650, 850, 650 nm, or 860, 650, 550 nm, or true colour, as the bands reach)")
    sub.add_argument("--percentiles", type=_percentiles, default=(2.0, 98.0), metavar="LOW,HIGH",
                     help="each band stretched from its LOW to its HIGH percentile over the pixels with data "
                          "(default: 2,98)")
    sub.add_argument("--nodata", type=float, help="value marking pixels without data, drawn grey (default: the "
                                                  "file's)")
    sub.set_defaults(run=run)


def _percentiles(text: str) -> tuple[float, float]:
    """``--percentiles``: two numbers, "LOW,HIGH"."""
    try:
        low, high = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not two numbers such as 2,98") from None
    return low, high


def run(args: argparse.Namespace) -> None:
    """Write the picture and print what it shows.

    Raises
    ------
    ImageFileError
        An input that cannot be read or an output that cannot be written.
    TypeError, ValueError
        An option or an input ``quicklook`` refuses.
    """
    bands = None if args.rgb is None else [int(b) for b in args.rgb]
    drawn = quicklook(args.input, args.output, kind=args.kind, over=args.over, bands=bands,
                      percentiles=args.percentiles, nodata=args.nodata)
    print(f"{args.output}: {drawn.description}, {drawn.size[1]} x {drawn.size[0]} pixels")
