"""What every lazy function does to its Dask input before cutting it into
blocks."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from .. import _cluster, masking

if TYPE_CHECKING:
    import dask.array


def band_chunks_merged(arr: "dask.array.Array", band_axis: int) -> "dask.array.Array":
    """The array with its band axis in one chunk: blocks hold whole spectra."""
    if len(arr.chunks[band_axis]) == 1:
        return arr
    return arr.rechunk({band_axis: -1})


def masked_as_nan(fn: str, name: str, data: "dask.array.Array", mask: ArrayLike | None,
                  band_axis: int) -> "dask.array.Array":
    """A Dask ``data`` (the argument ``name``) whose pixels outside ``mask``
    are NaN: pixels with a NaN count as having no data in every kapy
    function, so the blocks need no mask of their own. The mask is refused
    as the numpy path refuses it, from its dtype and shape alone."""
    import dask.array as da

    if mask is None:
        return data
    mask = da.asarray(mask)
    masking.check_mask(fn, name, mask, data.shape, band_axis)
    dtype = data.dtype if data.dtype.kind == "f" else np.dtype(np.float64)
    return da.where(da.expand_dims(mask, band_axis), data.astype(dtype), dtype.type(np.nan))


def on_this_worker(kwargs: dict) -> dict:
    """A block's keyword arguments with ``threads`` as this task may use
    them: one plug-in thread on a cluster's worker unless the caller gave a
    number (see ``kapy._cluster.task_threads``)."""
    return {**kwargs, "threads": _cluster.task_threads(kwargs.get("threads"))}
