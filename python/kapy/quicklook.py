"""A picture of a scene file, an abundance file or a label map, as a PNG.

    kapy.quicklook("scene.hdr", "scene.png")                         # false colour
    kapy.quicklook("abundances.tif", "abundances.png")               # a grid of maps, one colour bar
    kapy.quicklook("labels.tif", "labels.png", over="scene.hdr")     # boundaries over the scene

The pieces are ``kapy.pictures``'s, which the main job's figures use too.
"""

from __future__ import annotations

import importlib.util
import math
import os
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from . import _checks as check
from . import io, masking, pictures
from .io.endmembers import _in_nanometres

__all__ = ["quicklook", "Quicklook", "KINDS"]

KINDS = ("image", "abundances", "labels")
# Pictures of small scenes are enlarged by a whole factor until their longer
# side reaches this, so that the pixels (and thin boundaries between them)
# show; large ones are cut down to at most LARGEST by taking every k-th
# pixel, which reads no more of the file than it shows.
SMALLEST = 400
LARGEST = 2048
# An abundance file: at most this many bands, no wavelengths, values within
# this range of [0, 1] (FCLS gives [0, 1] to rounding, NCLS a little above).
ABUNDANCE_BANDS = 32
ABUNDANCE_SLACK = 0.1


class Quicklook(NamedTuple):
    """What ``quicklook`` drew: its ``kind``, the PNG's ``size`` (height,
    width) in pixels and a one-line ``description``."""

    kind: str
    size: tuple[int, int]
    description: str


def quicklook(source: str | os.PathLike | io.Image, output: str | os.PathLike, *, kind: str | None = None,
              over: str | os.PathLike | io.Image | None = None, bands: Sequence[int] | None = None,
              percentiles: tuple[float, float] = (2.0, 98.0), nodata: float | None = None) -> Quicklook:
    """Draw a scene, an abundance file or a label map as a PNG.

    Parameters
    ----------
    source : str, path-like or Image
        A file ``kapy.read_image`` reads, or an Image.
    output : str or path-like
        The PNG to write (.png); written whole or not at all, and nothing
        is written when the call is refused.
    kind : {'image', 'abundances', 'labels'}, optional
        What ``source`` holds; by default told from it: one band of an
        integer type is a label map; a float file without wavelengths of at
        most 32 bands whose values lie within 0.1 of [0, 1] holds
        abundances; anything else is an image.
    over : str, path-like or Image, optional
        For a label map, the scene to draw its boundaries over (in false
        colour, on the label map's grid); without it the labels are drawn in
        colours with black boundaries.
    bands : sequence of int, optional
        The image's (or ``over``'s) red, green and blue bands, from 0. By
        default chosen by wavelength where the file gives them (short-wave
        infrared, near infrared and red at 1650, 850 and 650 nm; colour
        infrared at 860, 650 and 550 nm when the bands end before 1650;
        true colour for a visible-only sensor), bad bands left out; without
        wavelengths, bands at three quarters, half and a quarter of the cube.
    percentiles : (float, float), optional
        The robust stretch: each band from its low to its high percentile
        over the pixels with data, clipped beyond.
    nodata : float, optional
        The value marking pixels without data, which are drawn grey; by
        default the file's (0 for a label map without one).

    Returns
    -------
    Quicklook
        The kind drawn, the PNG's size and a description (the bands shown).
        An image or a label map is drawn pixel for pixel: its PNG is rows x
        cols times a whole factor, up to 400 pixels on the longer side
        (every k-th pixel of a scene longer than 2048, at most 2048); an
        abundance grid holds ceil(sqrt(p)) maps a row with one colour bar
        from 0 to 1.

    Raises
    ------
    ImageFileError
        A file that cannot be read, ``over`` not on the label map's grid,
        or an output that cannot be written.
    ValueError, TypeError
        A bad ``kind``, ``bands`` or ``percentiles``, or a picture with no
        pixel holding data.
    RuntimeError
        matplotlib is not installed (Debian: python3-matplotlib).
    """
    fn = "quicklook"
    if importlib.util.find_spec("matplotlib") is None:
        raise RuntimeError(f"{fn}: drawing needs matplotlib, which is not installed; on Debian: apt-get install "
                           f"python3-matplotlib")
    pictures.check_png(output, [_file_of(source), _file_of(over)])
    image = source if isinstance(source, io.Image) else io.read_image(source)
    name = image.path or "source"
    if kind is not None and kind not in KINDS:
        raise ValueError(f"{fn}: kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
    low, high = (check.real_between(fn, "percentiles", p, 0.0, 100.0) for p in _pair(fn, percentiles))
    if low >= high:
        raise ValueError(f"{fn}: percentiles must rise, got {percentiles!r}; e.g. (2, 98)")
    kind = kind or _kind_of(image)
    step, factor = _sampling(image.shape[:2])
    if kind == "abundances":
        return _abundances(fn, image, output, step, nodata)
    if kind == "labels":
        return _labels(fn, image, output, over, bands, (low, high), step, factor, nodata)
    rgb, shown = _false_colour(fn, image, bands, (low, high), step, nodata)
    pictures.write_rgb(output, pictures.enlarge(rgb, factor))
    return Quicklook("image", _size(rgb, factor), f"{name}: false colour ({shown})")


def _file_of(item: str | os.PathLike | io.Image | None) -> str | None:
    return item.path if isinstance(item, io.Image) else None if item is None else os.fspath(item)


def _pair(fn: str, percentiles: object) -> tuple:
    try:
        low, high = percentiles  # type: ignore[misc]
    except (TypeError, ValueError):
        raise TypeError(f"{fn}: percentiles must be two numbers (low, high), got {percentiles!r}") from None
    return low, high


def _kind_of(image: io.Image) -> str:
    """What a file holds, by the rules ``quicklook`` documents."""
    rows, cols, n_bands = image.shape
    if n_bands == 1 and np.dtype(image.dtype).kind in "iu":
        return "labels"
    if image.wavelengths is not None or n_bands > ABUNDANCE_BANDS or np.dtype(image.dtype).kind != "f":
        return "image"
    step, _ = _sampling((rows, cols))
    sample = np.asarray(image.data[::step, ::step], dtype=float)
    if image.nodata is not None:
        sample = sample[~masking.nodata_pixels(sample, image.nodata)]
    sample = sample[np.isfinite(sample)]
    inside = sample.size and -ABUNDANCE_SLACK <= sample.min() and sample.max() <= 1 + ABUNDANCE_SLACK
    return "abundances" if inside else "image"


def _sampling(shape: tuple[int, int]) -> tuple[int, int]:
    """(step, factor): every step-th pixel is drawn, as factor x factor."""
    longest = max(shape)
    step = max(1, math.ceil(longest / LARGEST))
    return step, max(1, SMALLEST // math.ceil(longest / step))


def _size(rgb: np.ndarray, factor: int) -> tuple[int, int]:
    return rgb.shape[0] * factor, rgb.shape[1] * factor


def _valid(fn: str, name: str, cube: np.ndarray, nodata: float | None) -> np.ndarray:
    """Pixels with data: not ``nodata`` in every band and finite in all."""
    valid = np.all(np.isfinite(cube), axis=2)
    if nodata is not None:
        valid &= ~masking.nodata_pixels(cube, nodata)
    if not valid.any():
        raise ValueError(f"{fn}: no pixel of {name} holds data (no-data value {nodata}); nothing to draw")
    return valid


def _false_colour(fn: str, image: io.Image, bands: Sequence[int] | None, percentiles: tuple[float, float],
                  step: int, nodata: float | None) -> tuple[np.ndarray, str]:
    """The image's false colour at every step-th pixel, and the bands shown."""
    n_bands = image.shape[2]
    if bands is None:
        wavelengths = None
        if image.wavelengths is not None:
            wavelengths, _ = _in_nanometres(np.asarray(image.wavelengths, dtype=float), image.wavelength_units)
        usable = None if image.bad_bands is None else ~np.asarray(image.bad_bands, dtype=bool)
        picks, shown = pictures.colour_bands(wavelengths, n_bands, usable)
    else:
        if len(bands) != 3:
            raise ValueError(f"{fn}: bands must be three (red, green, blue), got {len(bands)}")
        picks = [check.integer(fn, "bands", b, 0, n_bands - 1) for b in bands]
        shown = "bands " + ", ".join(str(b + 1) for b in picks)
    cube = np.asarray(image.select_bands(np.array(picks)).data[::step, ::step], dtype=float)
    valid = _valid(fn, image.path or "the image", cube, image.nodata if nodata is None else nodata)
    return pictures.false_colour(cube, valid, [0, 1, 2], percentiles=percentiles), shown


def _labels(fn: str, image: io.Image, output, over, bands, percentiles, step: int, factor: int,
            nodata: float | None) -> Quicklook:
    name = image.path or "the label map"
    if image.shape[2] != 1:
        raise ValueError(f"{fn}: a label map has one band, {name} has {image.shape[2]}; pass kind='image' or "
                         f"'abundances' for another file")
    labels = np.asarray(image.data[::step, ::step, 0])
    blank = image.nodata if nodata is None else nodata
    blank = 0 if blank is None else blank
    count = int(np.unique(labels[labels != blank]).size)
    if over is None:
        rgb = pictures.label_colours(labels, blank)
        picture = pictures.boundaries_over(rgb, labels, factor, pictures.EDGE_OVER_COLOURS)
        described = f"{name}: {count} labels in colours"
    else:
        scene = over if isinstance(over, io.Image) else io.read_image(over)
        if scene.shape[:2] != image.shape[:2]:
            raise io.ImageFileError(scene.path or "over", f"is {scene.shape[0]} x {scene.shape[1]} pixels but the "
                                    f"label map {name} is {image.shape[0]} x {image.shape[1]}; draw the labels over "
                                    f"the scene they were made from")
        rgb, shown = _false_colour(fn, scene, bands, percentiles, step, None)
        rgb[labels == blank] = pictures.NO_DATA_RGB
        picture = pictures.boundaries_over(rgb, labels, factor)
        described = f"{name}: {count} labels over {scene.path or 'the scene'} ({shown})"
    pictures.write_rgb(output, picture)
    return Quicklook("labels", picture.shape[:2], described)


def _abundances(fn: str, image: io.Image, output, step: int, nodata: float | None) -> Quicklook:
    name = image.path or "the abundances"
    maps = np.asarray(image.data[::step, ::step], dtype=float)
    valid = _valid(fn, name, maps, image.nodata if nodata is None else nodata)
    p = maps.shape[2]
    names = image.band_names or tuple(f"endmember {k + 1}" for k in range(p))
    per_row = math.ceil(math.sqrt(p))
    panels = [[maps[:, :, k] for k in range(start, min(start + per_row, p))] for start in range(0, p, per_row)]
    fig = pictures.map_grid(panels, titles=names, valid=valid, suptitle=os.path.basename(name))
    size = pictures.write_figure(output, fig)
    return Quicklook("abundances", size, f"{name}: {p} abundance maps")
