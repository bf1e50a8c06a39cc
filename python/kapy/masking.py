"""Pixels without data and bands left out: the one place that decides which
pixels and bands a call works on, and how results are put back.

A pixel holds no data when the caller's ``mask`` is False there, when it holds
the caller's ``nodata`` value in every band used, or (without a mask) when any
band used is NaN. Pixels are the data's entries without the band axis: the
rows x cols of a cube, the N columns of a bands x N matrix, or the single
pixel of a spectrum.

These helpers serve kapy's own functions: each takes ``func``, the name of
the calling function, and starts every message with it.
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np

from numpy.typing import ArrayLike

from . import _checks as check

__all__ = ["NoDataError", "band_indices", "take_bands", "check_mask", "valid_pixels", "nodata_pixels",
           "nodata_as_nan", "fill_from_nearest", "put_bands"]


class NoDataError(ValueError):
    """No pixel of the data holds data (after mask, nodata and NaN).

    A ValueError, so callers that catch ValueError catch it too; its own type
    lets a tiled computation tell it apart, since a tile of a larger scene
    may well lie wholly outside the swath.
    """


def band_indices(func: str, bands: Sequence[int] | ArrayLike | None, band_count: int) -> np.ndarray | None:
    """The sorted band indices that ``bands`` keeps, or None for all of them.

    Parameters
    ----------
    func : str
        The calling function's name, for the messages.
    bands : sequence of int or array_like of bool, optional
        None for every band; a boolean sequence of ``band_count`` entries
        (True for a band to use, as in a file's bad-band list); or distinct
        band indices from 0 to ``band_count`` - 1, in any order.
    band_count : int
        The number of bands of the data.

    Returns
    -------
    (n,) ndarray of int64 or None
        The indices in increasing order, or None when ``bands`` is None or
        keeps every band.

    Raises
    ------
    TypeError
        ``bands`` holds neither integers nor booleans (a bad-band list of 0
        and 1 given as numbers gets a hint).
    ValueError
        ``bands`` is not 1-D, a boolean mask has another length than
        ``band_count``, an index is outside the bands or repeated, or no
        band is left.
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


def _band_list_hint(arr: np.ndarray, band_count: int) -> str:
    """A hint for a file's bad-band list of 0 and 1 passed as numbers."""
    if arr.size == band_count and arr.dtype.kind in "iuf" and np.isin(arr, (0, 1)).all():
        return "; a bad-band list of 0 and 1 goes in as booleans (numpy.asarray(bbl, dtype=bool))"
    return ""


def take_bands(data: np.ndarray, index: np.ndarray | None, band_axis: int) -> np.ndarray:
    """``data`` restricted to some of its bands.

    Parameters
    ----------
    data : ndarray
        Any array with a band axis.
    index : ndarray of int or None
        Band indices as ``band_indices`` returns them; None keeps all.
    band_axis : int
        The band axis of ``data``.

    Returns
    -------
    ndarray
        A copy holding the bands of ``index``, or ``data`` itself (not a
        copy) for None.
    """
    return data if index is None else np.take(data, index, axis=band_axis)


def check_mask(func: str, name: str, mask: Any, data_shape: tuple[int, ...], band_axis: int) -> None:
    """Refuse a mask that is not boolean of the data's pixel shape.

    Only the mask's dtype and shape are looked at, so a lazy (Dask) mask is
    checked without being computed.

    Parameters
    ----------
    func : str
        The calling function's name, for the messages.
    name : str
        The data's argument name, for the messages.
    mask : ndarray or dask.array.Array
        The mask; only its ``dtype`` and ``shape`` are read.
    data_shape : tuple of int
        The data's shape.
    band_axis : int
        The band axis of the data; the other axes are the pixel shape.

    Raises
    ------
    TypeError
        ``mask`` is not boolean.
    ValueError
        ``mask`` has another shape than the pixels.
    """
    pixel_shape = tuple(data_shape[:band_axis]) + tuple(data_shape[band_axis + 1:])
    if mask.dtype.kind != "b":
        raise TypeError(f"{func}: mask must be a boolean array (True where a pixel holds data), "
                        f"got dtype {mask.dtype}")
    if tuple(mask.shape) != pixel_shape:
        raise ValueError(f"{func}: mask must have the pixel shape {pixel_shape} of {name}, got {tuple(mask.shape)}")


def valid_pixels(func: str, name: str, data: np.ndarray, band_axis: int, mask: ArrayLike | None = None,
                 nodata: float | None = None, allow_empty: bool = False) -> np.ndarray | None:
    """The pixels of ``data`` that hold data.

    A pixel holds none where ``mask`` is False, where every band holds
    ``nodata``, or, without a mask, where any band is NaN. A NaN ``nodata``
    is held in every band when every band is NaN: with a mask, such a pixel
    holds no data, while a pixel marked as holding data with only some of
    its bands NaN is refused.

    Parameters
    ----------
    func : str
        The calling function's name, for the messages.
    name : str
        The argument's name, for the messages.
    data : ndarray
        Real values with a band axis.
    band_axis : int
        The band axis of ``data`` (counted from the front); the other axes
        are the pixel shape.
    mask : array_like of bool, optional
        The pixel shape of ``data``, True where a pixel holds data.
    nodata : float, optional
        A value that marks a pixel without data when every band holds it.
    allow_empty : bool, optional
        Return an all-False array instead of raising when no pixel holds
        data (for a piece of a larger scene).

    Returns
    -------
    ndarray of bool or None
        The pixel shape, True where a pixel holds data; None when every
        pixel does.

    Raises
    ------
    TypeError
        ``mask`` is not boolean, or ``nodata`` is not a real number.
    ValueError
        ``mask`` has another shape than the pixels, or a pixel that holds
        data holds a value that is not finite (with a mask: NaN or
        infinite; without one: infinite).
    NoDataError
        No pixel holds data and ``allow_empty`` is False.
    """
    if mask is not None:
        mask = np.asarray(mask)
        check_mask(func, name, mask, data.shape, band_axis)
    if nodata is not None and (isinstance(nodata, (bool, np.bool_)) or not isinstance(nodata, numbers.Real)):
        raise TypeError(f"{func}: nodata must be a real number or None, got {nodata!r}")
    nan_nodata = nodata is not None and bool(np.isnan(nodata))

    bands_last = np.moveaxis(data, band_axis, -1)
    valid = None if mask is None else mask.copy()
    if check.nonfinite_count(data):
        if valid is None:
            valid = ~np.isnan(bands_last).any(axis=-1)
        elif nan_nodata:
            valid &= ~np.isnan(bands_last).all(axis=-1)
        check.finite(func, name, bands_last[valid], where="at the pixels that hold data"
                     if mask is not None else "apart from NaN pixels, which count as no data")
    if nodata is not None and not nan_nodata:
        missing = nodata_pixels(bands_last, nodata)
        valid = ~missing if valid is None else valid & ~missing
    if valid is None or valid.all():
        return None
    if not valid.any() and not allow_empty:
        raise NoDataError(f"{func}: no pixel of {name} holds data (shape {data.shape}, after mask, nodata and NaN)")
    return valid


def nodata_pixels(data: np.ndarray, nodata: float, band_axis: int = -1) -> np.ndarray:
    """The pixels that hold ``nodata`` in every band: the rule by which a
    no-data value marks a pixel, wherever kapy applies one.

    The value is taken in the data's type first, so a float32 file's
    no-data value matches what the file holds.

    Parameters
    ----------
    data : ndarray
        Real values with a band axis.
    nodata : float
        The no-data value; NaN marks the pixels NaN in every band.
    band_axis : int, optional
        The band axis of ``data``; by default the last.

    Returns
    -------
    ndarray of bool
        The pixel shape of ``data``, True where a pixel holds no data.
    """
    if np.isnan(nodata):
        return np.isnan(data).all(axis=band_axis)
    return np.all(data == data.dtype.type(nodata), axis=band_axis)


def nodata_as_nan(data: np.ndarray, nodata: float | None, band_axis: int = -1) -> np.ndarray:
    """A copy of ``data``, at least float32, with NaN in every band of the
    pixels that hold ``nodata`` (see ``nodata_pixels``), which every kapy
    function takes as pixels without data.

    Parameters
    ----------
    data : ndarray
        Real values with a band axis.
    nodata : float or None
        The no-data value; None marks no pixel.
    band_axis : int, optional
        The band axis of ``data``; by default the last.

    Returns
    -------
    ndarray
        A new array of ``data``'s shape, floating point of at least
        ``data``'s precision.

    Examples
    --------
    >>> nodata_as_nan(np.array([[-1.0, -1.0], [0.5, -1.0]]), -1.0)
    array([[ nan,  nan],
           [ 0.5, -1. ]])
    """
    out = data.astype(np.result_type(data.dtype, np.float32))
    if nodata is not None:
        missing = nodata_pixels(data, nodata, band_axis)
        np.moveaxis(out, band_axis, -1)[missing] = np.nan
    return out


def fill_from_nearest(cube: np.ndarray, valid: np.ndarray) -> np.ndarray:
    """A copy of a cube whose pixels without data hold the spectrum of the
    nearest pixel with data (Euclidean distance in pixels).

    Copies of the nearest real spectra look like the hole's surroundings, so
    patches and spectral statistics next to a hole are not pulled toward an
    arbitrary fill value.

    Parameters
    ----------
    cube : (rows, cols, bands) ndarray
        Rows x cols x bands.
    valid : (rows, cols) ndarray of bool
        True where a pixel holds data; at least one must.

    Returns
    -------
    (rows, cols, bands) ndarray
        A new array of the dtype of ``cube``.
    """
    from scipy import ndimage

    _, (near_r, near_c) = ndimage.distance_transform_edt(~valid, return_indices=True)
    return cube[near_r, near_c, :]


def put_bands(result: np.ndarray, index: np.ndarray | None, band_count: int) -> np.ndarray:
    """A result over some bands put back among all ``band_count`` bands,
    NaN in the bands left out.

    Every result put back is an estimate (denoised values, noise levels),
    floating point by construction, so an integer one is a mistake of the
    caller's and refused, whatever ``index`` is, rather than given a dtype
    that would depend on whether bands were left out.

    Parameters
    ----------
    result : ndarray of float
        Any shape whose last axis holds the bands of ``index`` (a cube, or
        one value per band).
    index : ndarray of int or None
        The bands ``result`` holds, as ``band_indices`` returns them.
    band_count : int
        The number of bands to put them back among.

    Returns
    -------
    ndarray
        ``result``'s shape with ``band_count`` entries on the last axis and
        ``result``'s dtype; ``result`` itself for None.

    Raises
    ------
    TypeError
        ``result`` is not floating point, so cannot hold NaN.
    """
    if result.dtype.kind != "f":
        raise TypeError(f"put_bands: result must be floating point to hold NaN in the bands left out, "
                        f"got dtype {result.dtype}")
    if index is None:
        return result
    full = np.full(result.shape[:-1] + (band_count,), np.nan, dtype=result.dtype)
    full[..., index] = result
    return full
