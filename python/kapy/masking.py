"""Pixels without data and bands left out: the one place that decides which
pixels and bands a call works on, and how results are put back.

A pixel holds no data when the caller's ``mask`` is False there, when it holds
the caller's ``nodata`` value in every band used, or (without a mask) when any
band used is NaN. Pixels are the data's entries without the band axis: the
rows x cols of a cube, the N columns of a bands x N matrix, or the single
pixel of a spectrum.
"""

import numbers

import numpy as np

from . import _checks as check

__all__ = ["NoDataError", "band_indices", "take_bands", "valid_pixels", "fill_from_nearest", "put_bands"]


class NoDataError(ValueError):
    """No pixel of the data holds data (after mask, nodata and NaN); a tile of
    a larger scene may well be all outside the swath."""


def band_indices(func, bands, band_count):
    """The sorted band indices ``bands`` keeps, or None for all of them.

    ``bands`` is None, a boolean sequence of ``band_count`` entries (True for
    a band to use, as in a file's bad-band list), or a sequence of distinct
    band indices from 0 to ``band_count`` - 1.
    """
    if bands is None:
        return None
    arr = np.asarray(bands)
    if arr.ndim != 1:
        raise ValueError(f"{func}: bands must be a 1-D sequence of band indices or a boolean band mask, "
                         f"got shape {arr.shape}")
    if arr.dtype.kind == "b":
        if arr.size != band_count:
            raise ValueError(f"{func}: bands as a boolean band mask must have one entry per band "
                             f"({band_count}), got {arr.size}")
        index = np.flatnonzero(arr)
    elif arr.dtype.kind in "iu" or arr.size == 0:
        index = arr.astype(np.int64)
        outside = index[(index < 0) | (index >= band_count)]
        if outside.size:
            raise ValueError(f"{func}: bands must index from 0 to {band_count - 1}, got {outside[:5].tolist()}")
        if np.unique(index).size != index.size:
            raise ValueError(f"{func}: bands lists a band more than once: {arr.tolist()[:10]}"
                             f"{_band_list_hint(arr, band_count)}")
        index = np.sort(index)
    else:
        raise TypeError(f"{func}: bands must hold integer indices or booleans, got dtype {arr.dtype}"
                        f"{_band_list_hint(arr, band_count)}")
    if index.size == 0:
        raise ValueError(f"{func}: bands selects no band")
    return None if index.size == band_count else index


def _band_list_hint(arr, band_count):
    """A hint for a file's bad-band list of 0 and 1 passed as numbers."""
    if arr.size == band_count and arr.dtype.kind in "iuf" and np.isin(arr, (0, 1)).all():
        return "; a bad-band list of 0 and 1 goes in as booleans (numpy.asarray(bbl, dtype=bool))"
    return ""


def take_bands(data, index, band_axis):
    """``data`` restricted to the bands of ``index`` (``data`` itself for None)."""
    return data if index is None else np.take(data, index, axis=band_axis)


def valid_pixels(func, name, data, band_axis, mask=None, nodata=None, allow_empty=False):
    """The pixels of ``data`` that hold data, as a boolean array of the pixel
    shape, or None when every pixel does.

    Raises when the mask is not a boolean array of the pixel shape, when a
    kept pixel holds a value that is not finite (or, without a mask, is
    infinite), and, unless ``allow_empty`` (a piece of a larger scene), when
    no pixel is left.
    """
    pixel_shape = data.shape[:band_axis] + data.shape[band_axis + 1:]
    if mask is not None:
        mask = np.asarray(mask)
        if mask.dtype.kind != "b":
            raise TypeError(f"{func}: mask must be a boolean array (True where a pixel holds data), "
                            f"got dtype {mask.dtype}")
        if mask.shape != pixel_shape:
            raise ValueError(f"{func}: mask must have the pixel shape {pixel_shape} of {name}, got {mask.shape}")
    if nodata is not None and (isinstance(nodata, (bool, np.bool_)) or not isinstance(nodata, numbers.Real)):
        raise TypeError(f"{func}: nodata must be a real number or None, got {nodata!r}")

    bands_last = np.moveaxis(data, band_axis, -1)
    valid = None if mask is None else mask.copy()
    if check.nonfinite_count(data):
        if valid is None:
            valid = ~np.isnan(bands_last).any(axis=-1)
        check.finite(func, name, bands_last[valid], where="at the pixels that hold data"
                     if mask is not None else "apart from NaN pixels, which count as no data")
    if nodata is not None and not np.isnan(nodata):
        missing = np.all(bands_last == bands_last.dtype.type(nodata), axis=-1)
        valid = ~missing if valid is None else valid & ~missing
    if valid is None or valid.all():
        return None
    if not valid.any() and not allow_empty:
        raise NoDataError(f"{func}: no pixel of {name} holds data (shape {data.shape}, after mask, nodata and NaN)")
    return valid


def fill_from_nearest(cube, valid):
    """A copy of the rows x cols x bands ``cube`` whose pixels outside
    ``valid`` hold the spectrum of the nearest pixel inside it.

    Copies of the nearest real spectra look like the hole's surroundings, so
    patches and spectral statistics next to a hole are not pulled toward an
    arbitrary fill value.
    """
    from scipy import ndimage

    _, (near_r, near_c) = ndimage.distance_transform_edt(~valid, return_indices=True)
    return cube[near_r, near_c, :]


def put_bands(result, index, band_count):
    """A rows x cols x ``band_count`` cube holding ``result`` in the bands of
    ``index`` and NaN in the others (``result`` itself for None)."""
    if index is None:
        return result
    full = np.full(result.shape[:-1] + (band_count,), np.nan, dtype=result.dtype)
    full[..., index] = result
    return full
