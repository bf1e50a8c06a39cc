"""A scene described for people, as ``kapy info`` prints it."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from .image import Image

__all__ = ["describe"]


def describe(image: Image) -> list[tuple[str, str]]:
    """A scene's sizes and metadata as lines for people.

    Only the header's fields are looked at, never a pixel, so an image
    built from ``read_header`` over a stand-in array describes a scene far
    larger than memory.

    Parameters
    ----------
    image : Image
        The scene, as read (with any band selection).

    Returns
    -------
    list of (str, str)
        (label, text) lines: file and layout, size, bands used,
        wavelengths, band names, bad bands, scale factors, no-data
        value, georeferencing and description; band numbers from 1.

    Examples
    --------
    >>> for label, text in describe(read_image("scene.hdr")):  # doctest: +SKIP
    ...     print(f"{label + ':':<16}{text}")
    """
    rows, cols, bands = image.shape
    layout = ", ".join(x for x in (image.file_format, image.interleave,
                                   image.byte_order and image.byte_order + "-endian") if x)
    lines = [("file", f"{image.path} ({layout})"),
             ("size", f"{rows} rows x {cols} columns x {bands} bands, {image.stored_dtype.name}"
                      + (f" read as {image.dtype.name}" if image.scaling is not None else ""))]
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
    lines.append(("scale", "none (values as stored)" if image.scaling is None else image.scaling.describe()))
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
