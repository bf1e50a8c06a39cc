"""denoise_ngmeet tile by tile over the spatial chunks of a Dask cube."""

from __future__ import annotations

import functools
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from .. import _checks as check
from .. import denoise as eager
from .. import masking
from ._blocks import band_chunks_merged, masked_as_nan

if TYPE_CHECKING:
    import dask.array

# One tile's place along one axis: its own [start, stop), the [begin, end)
# it reads with its overlap, and whether it is the first and the last tile.
_Layout = tuple[int, int, tuple[int, int], bool, bool]


def _ramp(layout: _Layout, overlap: int, at: Sequence[int]) -> np.ndarray:
    """Blending weights of one tile along one axis at the positions ``at``.

    Over the 2·overlap pixels around an edge between two tiles the weight of
    one falls linearly from 1 to 0 while the other's rises, so the weights of
    all tiles sum to one everywhere, and a tile's least reliable pixels (at
    its outer edge, where its search windows are cut) weigh least."""
    start, stop, _, first, last = layout
    x = np.asarray(at, dtype=np.float64) + 0.5
    w = np.ones(x.size)
    if not first:
        w = np.minimum(w, (x - (start - overlap)) / (2 * overlap))
    if not last:
        w = np.minimum(w, ((stop + overlap) - x) / (2 * overlap))
    return np.clip(w, 0.0, 1.0)


def _axis_layout(chunk_sizes: Sequence[int], overlap: int) -> list[_Layout]:
    """Per tile along one axis: its own [start, stop), the [begin, end) it
    reads with its overlap, and whether it is the first or the last."""
    edges = np.concatenate([[0], np.cumsum(chunk_sizes)]).astype(int)
    count = len(chunk_sizes)
    layout = []
    for t in range(count):
        start, stop = int(edges[t]), int(edges[t + 1])
        extent = (start - (overlap if t > 0 else 0), stop + (overlap if t < count - 1 else 0))
        layout.append((start, stop, extent, t == 0, t == count - 1))
    return layout


def _denoise_tile(denoise: Callable, kwargs: dict, tile: np.ndarray) -> np.ndarray:
    """One tile, with its overlap, denoised in memory by ``denoise``."""
    return denoise(tile, **kwargs)


def _blend(shape: tuple[int, int, int], dtype: np.dtype | type, overlap: int, nodata: float | None,
           pieces: Sequence[tuple], *tiles: np.ndarray) -> np.ndarray:
    """One output block: the sum of the tiles that reach it, each weighted
    by its blending ramps. A pixel without data (NaN or the nodata value in
    the tile that owns it) is copied from that tile, not blended."""
    out = np.zeros(shape, dtype=np.float64)
    own = None
    for (dst, src, rows, cols, is_own), tile in zip(pieces, tiles):
        part = tile[src]
        weight = np.multiply.outer(_ramp(rows, overlap, range(rows[2][0] + src[0].start, rows[2][0] + src[0].stop)),
                                   _ramp(cols, overlap, range(cols[2][0] + src[1].start, cols[2][0] + src[1].stop)))
        out[dst] += part * weight[:, :, None]
        if is_own:
            own = part
    out = out.astype(dtype)
    marked = np.isnan(own) if nodata is None else np.isnan(own) | (own == nodata)
    return np.where(marked, own, out)


def _check_chunks(fn: str, chunks: Sequence[int], overlap: int, axis_name: str) -> None:
    """Refuse chunks too small for the blending ramps of their two edges."""
    if len(chunks) > 1 and min(chunks) < 2 * overlap:
        raise ValueError(f"{fn}: cube chunks along {axis_name} must be at least 2 x overlap = {2 * overlap} "
                         f"pixels for the tiles to blend, got a chunk of {min(chunks)}; rechunk the cube "
                         f"(cube.rechunk) to larger spatial chunks or lower overlap")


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

    rows = _axis_layout(cube.chunks[0], overlap)
    cols = _axis_layout(cube.chunks[1], overlap)
    dtype = eager.result_dtype(cube.dtype)
    depth = {0: overlap if len(rows) > 1 else 0, 1: overlap if len(cols) > 1 else 0, 2: 0}
    extended = da.overlap.overlap(cube, depth=depth, boundary="none")
    tiled = extended.map_blocks(functools.partial(_denoise_tile, denoise, kwargs), dtype=dtype)

    name = "denoise-blend-" + tokenize(tiled, overlap)
    graph = {}
    for i, (r0, r1, _, _, _) in enumerate(rows):
        for j, (c0, c1, _, _, _) in enumerate(cols):
            keys, pieces = [], []
            for ti in range(max(0, i - 1), min(len(rows), i + 2)):
                for tj in range(max(0, j - 1), min(len(cols), j + 2)):
                    (er0, er1), (ec0, ec1) = rows[ti][2], cols[tj][2]
                    lo_r, hi_r, lo_c, hi_c = max(r0, er0), min(r1, er1), max(c0, ec0), min(c1, ec1)
                    if lo_r >= hi_r or lo_c >= hi_c:
                        continue
                    keys.append((tiled.name, ti, tj, 0))
                    pieces.append(((slice(lo_r - r0, hi_r - r0), slice(lo_c - c0, hi_c - c0)),
                                   (slice(lo_r - er0, hi_r - er0), slice(lo_c - ec0, hi_c - ec0)),
                                   rows[ti], cols[tj], (ti, tj) == (i, j)))
            task = functools.partial(_blend, (r1 - r0, c1 - c0, cube.shape[2]), dtype, overlap, kwargs["nodata"],
                                     pieces)
            graph[(name, i, j, 0)] = (task, *keys)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=[tiled])
    return da.Array(layers, name, chunks=cube.chunks, dtype=dtype)


def denoise_ngmeet(cube, sigma, *, mask, nodata, bands, whiten, return_sigma, patch_size, search_radius, grid_step,
                   n_iterations, subspace_dim, group_size, wnnm_constant, noise_scale, overlap, threads, progress,
                   plugin_dir):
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
    # A pixel's estimate draws on patches whose far corner lies up to
    # search_radius + patch_size pixels away; a tile needs that much context.
    reach = check.integer(fn, "search_radius", search_radius, 1) + check.integer(fn, "patch_size", patch_size, 1)
    overlap = reach if overlap is None else check.integer(fn, "overlap", overlap, 1)
    if overlap < reach:
        raise ValueError(f"{fn}: overlap must be at least search_radius + patch_size = {reach} pixels, "
                         f"got {overlap}")
    cube = band_chunks_merged(masked_as_nan(fn, "cube", cube, mask, 2), 2)
    for axis, axis_name in ((0, "rows"), (1, "cols")):
        _check_chunks(fn, cube.chunks[axis], overlap, axis_name)
    if sigma is None:
        # One set of levels for every tile, from the middle chunk, so that
        # the tiles do not each settle on slightly different levels.
        middle = cube.blocks[len(cube.chunks[0]) // 2, len(cube.chunks[1]) // 2].compute()
        sample = eager.prepare(fn, middle, None, mask=None, nodata=nodata, bands=bands, whiten=whiten, **params)
        sigma = masking.put_bands(sample.levels, sample.band_index, sample.band_count)
    return tiles(eager.denoise_ngmeet, cube, overlap, dict(
        sigma=sigma, nodata=nodata, bands=bands, whiten=whiten, threads=threads, plugin_dir=plugin_dir, **params))
