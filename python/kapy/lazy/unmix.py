"""fcls and ncls over a Dask array of pixels, block by block over the pixel
axes."""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from .. import _checks as check
from .. import masking
from .. import unmix as eager
from ._blocks import band_chunks_merged, masked_as_nan, on_this_worker

if TYPE_CHECKING:
    import dask.array


def _unmix_block(solve: Callable, endmembers: np.ndarray, kwargs: dict, p: int, band_axis: int,
                 block: np.ndarray) -> np.ndarray:
    """One block of pixels unmixed in memory; a block without any data comes
    back as NaN rather than failing the whole computation."""
    try:
        return solve(endmembers, block, **on_this_worker(kwargs))
    except masking.NoDataError:
        shape = list(block.shape)
        shape[band_axis] = p
        return np.full(shape, np.nan)


def pixel_blocks(solve: Callable, fn: str, endmembers: np.ndarray, pixels: "dask.array.Array", name: str,
                 mask: ArrayLike | None, kwargs: dict) -> "dask.array.Array":
    """``solve`` over a Dask array of pixels, block by block over the pixel
    axes.

    Pixels are solved independently, so the result is the one-shot result
    bit for bit whatever the chunks.

    Parameters
    ----------
    solve : callable
        The eager function that solves each block, called as
        ``solve(endmembers, block, **kwargs)``.
    fn : str
        Its name, for the messages.
    endmembers : (bands, p) ndarray
        The endmember matrix, checked, sent with every block.
    pixels : dask.array.Array
        A spectrum (bands), a pixel matrix bands x N or a cube
        rows x cols x bands; its band axis is merged into one chunk.
    name : str
        The pixels' argument name, for the messages.
    mask : array_like of bool, optional
        True where a pixel holds data; the others become NaN before the
        blocks are solved.
    kwargs : dict
        The other keyword arguments of ``solve``.

    Returns
    -------
    dask.array.Array
        Float64 abundances in the pixels' layout, the band axis replaced by
        p endmembers; NaN at pixels without data and in blocks that hold
        none.

    Raises
    ------
    TypeError
        A dtype no solver takes, or a mask that is not boolean.
    ValueError
        A wrong number of dimensions, band counts that disagree, or a mask
        of another shape than the pixels. The values themselves are checked
        when a block is computed.
    """
    check.real_numeric_dtype(fn, name, pixels)
    check.ndim(fn, name, pixels, (1, 2, 3),
               "a spectrum (bands), a pixel matrix bands x N or a cube rows x cols x bands")
    band_axis = 0 if pixels.ndim < 3 else 2
    bands, p = np.shape(endmembers)
    if pixels.shape[band_axis] != bands:
        raise ValueError(f"{fn}: {name} has shape {pixels.shape}, its band axis {band_axis} has "
                         f"{pixels.shape[band_axis]} bands, but endmembers have {bands} bands (rows)")
    pixels = band_chunks_merged(masked_as_nan(fn, name, pixels, mask, band_axis), band_axis)
    chunks = list(pixels.chunks)
    chunks[band_axis] = (p,)
    block = functools.partial(_unmix_block, solve, endmembers, kwargs, p, band_axis)
    return pixels.map_blocks(block, chunks=tuple(chunks), dtype=np.float64)


def ncls(endmembers, pixels, tol, *, mask, nodata, bands, threads, progress, plugin_dir):
    """``kapy.ncls`` of a Dask array of pixels (see ``pixel_blocks``)."""
    fn = "ncls"
    checked = eager.endmember_matrix(fn, endmembers, bands)
    return pixel_blocks(eager.ncls, fn, checked.all_bands(), pixels, "pixels", mask,
                        dict(tol=tol, nodata=nodata, bands=bands, threads=threads, plugin_dir=plugin_dir))


def fcls(endmembers, pixels, *, method, return_kkt, mask, nodata, bands, threads, progress, plugin_dir):
    """``kapy.fcls`` of a Dask array of pixels (see ``pixel_blocks``)."""
    fn = "fcls"
    eager.check_fcls_options(fn, method, return_kkt)
    checked = eager.endmember_matrix(fn, endmembers, bands)
    if return_kkt:
        raise ValueError(f"{fn}: return_kkt is not available for a Dask array")
    return pixel_blocks(eager.fcls, fn, checked.all_bands(), pixels, "pixels", mask,
                        dict(method=method, nodata=nodata, bands=bands, threads=threads, plugin_dir=plugin_dir))
