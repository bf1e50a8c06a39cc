"""denoise_ngmeet tile by tile over the spatial chunks of a Dask cube."""

from __future__ import annotations

import functools
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np

from .. import _tiling
from .. import denoise as eager
from .. import masking
from ._blocks import band_chunks_merged, masked_as_nan, on_this_worker

if TYPE_CHECKING:
    import dask.array


def _denoise_tile(denoise: Callable, kwargs: dict, tile: np.ndarray) -> np.ndarray:
    """One tile, with its overlap, denoised in memory by ``denoise``."""
    return denoise(tile, **on_this_worker(kwargs))


def tiles(denoise: Callable, cube: "dask.array.Array", overlap: int, kwargs: dict) -> "dask.array.Array":
    """``denoise`` tile by tile over the spatial chunks of ``cube``, the
    tiles' results blended across their overlaps.

    Parameters
    ----------
    denoise : callable
        The eager function that denoises each tile, called as
        ``denoise(tile, **kwargs)``.
    cube : dask.array.Array
        Rows x cols x bands, its band axis in one chunk and its chunks
        checked against ``overlap``.
    overlap : int
        Pixels each tile reads past its chunk on every side.
    kwargs : dict
        The other keyword arguments of ``denoise``; ``nodata`` among them.

    Returns
    -------
    dask.array.Array
        The denoised cube in the chunks of ``cube``, float64 for a float64
        cube, else float32 (``kapy.denoise.result_dtype``).
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    rows = _tiling.axis_layout(cube.chunks[0], overlap)
    cols = _tiling.axis_layout(cube.chunks[1], overlap)
    dtype = eager.result_dtype(cube.dtype)
    depth = {0: overlap if len(rows) > 1 else 0, 1: overlap if len(cols) > 1 else 0, 2: 0}
    extended = da.overlap.overlap(cube, depth=depth, boundary="none")
    tiled = extended.map_blocks(functools.partial(_denoise_tile, denoise, kwargs), dtype=dtype)

    name = "denoise-blend-" + tokenize(tiled, overlap)
    graph = {}
    for i, (r0, r1, _, _, _) in enumerate(rows):
        for j, (c0, c1, _, _, _) in enumerate(cols):
            reaching, pieces = _tiling.block_pieces(rows, cols, i, j)
            keys = [(tiled.name, ti, tj, 0) for ti, tj in reaching]
            task = functools.partial(_tiling.blend, (r1 - r0, c1 - c0, cube.shape[2]), dtype, overlap,
                                     kwargs["nodata"], pieces)
            graph[(name, i, j, 0)] = (task, *keys)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=[tiled])
    return da.Array(layers, name, chunks=cube.chunks, dtype=dtype)


def denoise_ngmeet(cube, sigma, *, mask, nodata, bands, whiten, return_sigma, patch_size, search_radius, grid_step,
                   n_iterations, subspace_dim, group_size, wnnm_constant, noise_scale, overlap, tile_size, threads,
                   progress, plugin_dir):
    """``kapy.denoise_ngmeet`` of a Dask cube, tile by tile (see ``tiles``
    and the notes of ``kapy.denoise_ngmeet`` for how the tiles overlap and
    blend, and what differs from one call on the whole cube).

    ``overlap`` (None: search_radius + patch_size, the least) is checked
    against the parameters' reach and the chunks, which must be at least
    2 x overlap along rows and cols. With ``sigma`` None the middle chunk is
    computed here to estimate the levels, so its values are checked now;
    other parameter limits that depend on a tile's shape are refused when
    that tile is computed.
    """
    fn = "denoise_ngmeet"
    if return_sigma:
        raise ValueError(f"{fn}: return_sigma is not taken for a Dask cube; the tiles use the sigma given, or the "
                         f"levels estimate_noise finds on the middle chunk")
    params = dict(patch_size=patch_size, search_radius=search_radius, grid_step=grid_step,
                  n_iterations=n_iterations, subspace_dim=subspace_dim, group_size=group_size,
                  wnnm_constant=wnnm_constant, noise_scale=noise_scale)
    # The limits that depend on the tile's shape are the plug-in's: a tile
    # that breaks one is refused, in kapy's terms, when it is computed.
    eager.prepare(fn, cube, sigma, mask=None, nodata=nodata, bands=bands, whiten=whiten, **params)
    overlap = _tiling.checked_overlap(fn, search_radius, patch_size, overlap)
    cube = band_chunks_merged(masked_as_nan(fn, "cube", cube, mask, 2), 2)
    for axis, axis_name in ((0, "rows"), (1, "cols")):
        _tiling.check_chunks(fn, cube.chunks[axis], overlap, axis_name)
    if sigma is None:
        # One set of levels for every tile, from the middle chunk, so that
        # the tiles do not each settle on slightly different levels.
        middle = cube.blocks[len(cube.chunks[0]) // 2, len(cube.chunks[1]) // 2].compute()
        sample = eager.prepare(fn, middle, None, mask=None, nodata=nodata, bands=bands, whiten=whiten, **params)
        sigma = masking.put_bands(sample.levels, sample.band_index, sample.band_count)
    # Each chunk is one tile, denoised in one call.
    return tiles(eager.denoise_ngmeet, cube, overlap, dict(
        sigma=sigma, nodata=nodata, bands=bands, whiten=whiten, tile_size=None, threads=threads,
        plugin_dir=plugin_dir, **params))
