"""superpixels tile by tile over the spatial chunks of a Dask cube."""

from __future__ import annotations

import functools
import math
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike

from .. import _checks as check
from .. import masking
from .. import segment as eager
from ._blocks import masked_as_nan, on_this_worker

if TYPE_CHECKING:
    import dask.array


def _segment_tile(segment: Callable, n_segments: int, area: int, kwargs: dict, cube: np.ndarray,
                  guide: np.ndarray | None = None) -> np.ndarray:
    """One tile's labels from 1 (0 where no data) from ``segment``, with the
    tile's share of ``n_segments`` by its part of the scene's ``area``; a
    tile without any data is all 0."""
    pixels = cube.shape[0] * cube.shape[1]
    share = min(pixels, max(1, round(n_segments * pixels / area)))
    try:
        labels, _ = segment(cube, share, guide=guide, **on_this_worker(kwargs))
    except masking.NoDataError:
        labels = np.zeros(cube.shape[:2], dtype=np.int64)
    return labels


def _tile_count(labels: np.ndarray) -> np.ndarray:
    """A tile's superpixel count, as a 1 x 1 block."""
    return np.array([[labels.max()]], dtype=np.int64)


def _shift(labels: np.ndarray, offset: np.ndarray) -> np.ndarray:
    """A tile's labels moved past the tiles before it; 0 stays 0."""
    return np.where(labels > 0, labels + offset[0, 0], 0)


def _grid_chunks(chunks: Sequence[int], step: int) -> tuple[int, ...]:
    """Chunk sizes rounded to whole seed-grid steps (the last takes the rest)."""
    total = sum(chunks)
    size = max(step, int(round(max(chunks) / step)) * step)
    if size >= total:
        return (total,)
    sizes = [size] * (total // size)
    rest = total - sum(sizes)
    if rest:
        if rest < step:
            sizes[-1] += rest
        else:
            sizes.append(rest)
    return tuple(sizes)


def superpixels(cube: "dask.array.Array", n_segments: int, *, guide: ArrayLike | None, n_iterations: int,
                compactness: float, mask: ArrayLike | None, nodata: float | None, bands, nonpositive: str,
                threads: int | None, progress, plugin_dir) -> tuple["dask.array.Array", "dask.array.Array"]:
    """Superpixels tile by tile: each spatial tile is segmented on its own,
    with its share of ``n_segments``, and its labels are offset by the counts
    of the tiles before it (in row-major tile order), so labels run from 1 to
    the total count across the scene (0 where no data).

    Parameters
    ----------
    cube : dask.array.Array
        Rows x cols x bands; rechunked into the tiles described below, the
        band axis in one chunk.
    n_segments : int
        Requested superpixels for the whole scene, 1 .. rows·cols.
    guide : (rows, cols) array_like, optional
        As for ``kapy.superpixels``; chunked like the tiles.
    mask : array_like of bool, optional
        Rows x cols, True where a pixel holds data; the others become NaN.
    n_iterations, compactness, nodata, bands, nonpositive, threads, plugin_dir
        As for ``kapy.superpixels``, which segments each tile with them
        (so values <= 0 are clipped to a floor of each tile's own).

    Returns
    -------
    labels : dask.array.Array
        Rows x cols int64 labels from 1 to count, 0 where no data.
    count : dask.array.Array
        The total count, a lazy int64 scalar.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named as ``superpixels`` names it; the values are
        checked when a tile is computed.

    Seams: the tiles are cut at whole multiples of the seed-grid step
    (√(rows·cols / n_segments)), which is where the grid of initial seeds puts
    the borders between neighbouring superpixels anyway; compact superpixels
    then end at the seam instead of straddling it, no pixel is segmented twice
    and no superpixel has to be merged across tiles. The cost is that borders
    along a seam are straight rather than following the image."""
    import dask.array as da

    fn = "superpixels"
    check.real_numeric_dtype(fn, "cube", cube)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    rows, cols, _ = cube.shape
    n_segments = check.integer(fn, "n_segments", n_segments, 1, rows * cols)
    step = max(1, int(math.sqrt(rows * cols / n_segments)))
    spatial = (_grid_chunks(cube.chunks[0], step), _grid_chunks(cube.chunks[1], step))
    cube = masked_as_nan(fn, "cube", cube, mask, 2).rechunk(spatial + (-1,))
    if nonpositive not in eager.NONPOSITIVE:
        raise ValueError(f"{fn}: nonpositive must be one of {', '.join(map(repr, eager.NONPOSITIVE))}, "
                         f"got {nonpositive!r}")
    compactness = check.real_between(fn, "compactness", compactness, 0.0, eager.MAX_COMPACTNESS)
    kwargs = dict(n_iterations=n_iterations, compactness=compactness, nodata=nodata, bands=bands,
                  nonpositive=nonpositive, threads=threads, plugin_dir=plugin_dir)
    segment = functools.partial(_segment_tile, eager.superpixels, n_segments, rows * cols, kwargs)
    if guide is None:
        raw = cube.map_blocks(segment, drop_axis=2, dtype=np.int64)
    else:
        guide = da.asarray(guide)
        check.ndim(fn, "guide", guide, (2,), "a 2-D array rows x cols")
        if guide.shape != (rows, cols):
            raise ValueError(f"{fn}: guide has shape {guide.shape} but the cube's rows x cols are {(rows, cols)}")
        raw = da.blockwise(segment, "ij", cube, "ijk", guide.rechunk(spatial), "ij", concatenate=True,
                           dtype=np.int64)
    counts = raw.map_blocks(_tile_count, chunks=((1,) * len(spatial[0]), (1,) * len(spatial[1])), dtype=np.int64)
    flat = counts.ravel()
    offsets = (da.cumsum(flat) - flat).reshape(counts.shape).rechunk(1)
    labels = da.map_blocks(_shift, raw, offsets, chunks=raw.chunks, dtype=np.int64)
    return labels, flat.sum()
