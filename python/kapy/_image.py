"""Scene images (``kapy.io.Image``) in and out of the kapy functions.

An Image carries what its file says of the pixels, and a function given one
uses it as the command line does: its values in the scene's units (the
file's scale factors were applied when it was read), its no-data value
unless the caller names another, and, for unmixing, endmembers read from a
file put onto its wavelengths. The result comes back as an Image on the
same pixel grid with the metadata that still applies: a denoised cube keeps
every field (its pixels without data hold the no-data value), abundances
and label maps keep the georeferencing and description and are named by
endmember or as segments. An eager Image gives an eager result, a lazy one
(``kapy.io.read_lazy_image``) a lazy result.

The bad-band list travels with the result but leaves no band out of the
work: ``image.drop_bad_bands()`` or ``bands=`` does, as ``--drop-bad-bands``
does on the command line. Other input passes through untouched, so a bare
array keeps what the function does with arrays.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable
from dataclasses import replace
from typing import Any

import numpy as np

from .io.endmembers import Endmembers, endmember_names, endmembers_for
from .io.image import Image

__all__ = ["accepts_image", "ABUNDANCE_DTYPE", "LABEL_DTYPE", "LABEL_NODATA"]

# Abundances lie in [0, 1] (about, for ncls): float32's 2**-24 relative
# rounding is far below any abundance's uncertainty, at half float64's size.
ABUNDANCE_DTYPE = np.float32
# Label maps: integers from 1, 0 where a pixel holds no data, which files
# declare as their no-data value so that viewers leave those pixels out.
LABEL_DTYPE = np.int32
LABEL_NODATA = 0


def accepts_image(param: str, result: str, spectra: str = "endmembers") -> Callable[[Callable], Callable]:
    """A decorator that lets one argument of a kapy function be an Image.

    Parameters
    ----------
    param : str
        The argument that may be an Image.
    result : {'cube', 'abundances', 'labels', 'plain'}
        What the function returns, and so how it is wrapped: "cube", a
        cube on the image's bands (the first output with ``return_sigma``);
        "abundances", rows x cols x p abundances (the first output with
        ``return_kkt``), float32, NaN where no data, named after the
        endmembers; "labels", (labels, count) with the labels an int32
        Image whose no-data value is 0; "plain", returned as it is (noise
        levels, endmember spectra, counts, matches).
    spectra : str, optional
        The argument holding the spectra the pixels are fitted to, if the
        function has one: given as ``kapy.read_endmembers`` returns them,
        they are put onto the image's wavelengths (``endmembers_for``), and
        their names name the abundances.

    Returns
    -------
    callable
        The decorator.
    """
    def decorate(func: Callable) -> Callable:
        signature = inspect.signature(func)

        @functools.wraps(func)
        def call(*args: Any, **kwargs: Any) -> Any:
            bound = signature.bind(*args, **kwargs)
            image = bound.arguments.get(param)
            if not isinstance(image, Image):
                return func(*args, **kwargs)
            bound.arguments[param] = image.data
            nodata = bound.arguments.get("nodata")
            if "nodata" in signature.parameters and nodata is None:
                nodata = image.nodata
                bound.arguments["nodata"] = nodata
            names = None
            given = bound.arguments.get(spectra)
            if isinstance(given, Endmembers):
                names = given.names
                bound.arguments[spectra] = endmembers_for(given, image)
            out = func(*bound.args, **bound.kwargs)
            return _wrapped(result, image, out, nodata, names)

        return call

    return decorate


def _wrapped(result: str, image: Image, out: Any, nodata: float | None, names: tuple | None) -> Any:
    """The function's output ``out`` as Images on ``image``'s grid."""
    if result == "plain":
        return out
    first, rest = (out[0], tuple(out[1:])) if isinstance(out, tuple) else (out, None)
    if result == "cube":
        wrapped = image.with_data(first, replace(image.metadata, nodata=nodata))
    elif result == "abundances":
        names = names if names is not None else endmember_names(first.shape[-1])
        wrapped = image.with_data(first.astype(ABUNDANCE_DTYPE),
                                  image.metadata.for_result(band_names=names, nodata=float("nan")))
    else:
        wrapped = image.with_data(first.astype(LABEL_DTYPE),
                                  image.metadata.for_result(band_names=("segment",), nodata=LABEL_NODATA))
    return wrapped if rest is None else (wrapped,) + rest
