"""Spatial tiles of a cube, each denoised with an overlap of its neighbours'
pixels, and their results blended back: one rule for a Dask cube (a tile
per chunk) and for a cube in memory (tiles of ``tile_size``)."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import _checks as check

# One tile's place along one axis: its own [start, stop), the [begin, end)
# it reads with its overlap, and whether it is the first and the last tile.
Layout = tuple[int, int, tuple[int, int], bool, bool]


def checked_overlap(fn: str, search_radius, patch_size, overlap) -> int:
    """The overlap of the tiles: at least search_radius + patch_size (the
    default), since a pixel's estimate draws on patches whose far corner
    lies that far away; raises naming ``fn``."""
    reach = check.integer(fn, "search_radius", search_radius, 1) + check.integer(fn, "patch_size", patch_size, 1)
    overlap = reach if overlap is None else check.integer(fn, "overlap", overlap, 1)
    if overlap < reach:
        raise ValueError(f"{fn}: overlap must be at least search_radius + patch_size = {reach} pixels, "
                         f"got {overlap}")
    return overlap


def check_chunks(fn: str, chunks: Sequence[int], overlap: int, axis_name: str) -> None:
    """Refuse chunks too small for the blending ramps of their two edges."""
    if len(chunks) > 1 and min(chunks) < 2 * overlap:
        raise ValueError(f"{fn}: cube chunks along {axis_name} must be at least 2 x overlap = {2 * overlap} "
                         f"pixels for the tiles to blend, got a chunk of {min(chunks)}; rechunk the cube "
                         f"(cube.rechunk) to larger spatial chunks or lower overlap")


def even_chunks(length: int, tile_size: int) -> tuple[int, ...]:
    """``length`` pixels cut into as many tiles of at least ``tile_size`` as
    fit (one when fewer), the sizes differing by at most one."""
    count = max(1, length // tile_size)
    base, extra = divmod(length, count)
    return tuple(base + 1 if t < extra else base for t in range(count))


def axis_layout(chunk_sizes: Sequence[int], overlap: int) -> list[Layout]:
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


def ramp(layout: Layout, overlap: int, at: Sequence[int]) -> np.ndarray:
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


def block_pieces(rows: Sequence[Layout], cols: Sequence[Layout], i: int, j: int) -> tuple[list, list]:
    """The tiles (ti, tj) that reach output block (i, j), in the order they
    are summed, and for each its piece: where it lands in the block, where
    it is taken from in the tile, the tile's two layouts and whether the
    tile is the block's own."""
    r0, r1 = rows[i][:2]
    c0, c1 = cols[j][:2]
    tiles, pieces = [], []
    for ti in range(max(0, i - 1), min(len(rows), i + 2)):
        for tj in range(max(0, j - 1), min(len(cols), j + 2)):
            (er0, er1), (ec0, ec1) = rows[ti][2], cols[tj][2]
            lo_r, hi_r, lo_c, hi_c = max(r0, er0), min(r1, er1), max(c0, ec0), min(c1, ec1)
            if lo_r >= hi_r or lo_c >= hi_c:
                continue
            tiles.append((ti, tj))
            pieces.append(((slice(lo_r - r0, hi_r - r0), slice(lo_c - c0, hi_c - c0)),
                           (slice(lo_r - er0, hi_r - er0), slice(lo_c - ec0, hi_c - ec0)),
                           rows[ti], cols[tj], (ti, tj) == (i, j)))
    return tiles, pieces


def blend(shape: tuple[int, int, int], dtype: np.dtype | type, overlap: int, nodata: float | None,
          pieces: Sequence[tuple], *tiles: np.ndarray) -> np.ndarray:
    """One output block: the sum of the tiles that reach it, each weighted
    by its blending ramps. A pixel without data (NaN or the nodata value in
    the tile that owns it) is copied from that tile, not blended."""
    out = np.zeros(shape, dtype=np.float64)
    own = None
    for (dst, src, rows, cols, is_own), tile in zip(pieces, tiles):
        part = tile[src]
        weight = np.multiply.outer(ramp(rows, overlap, range(rows[2][0] + src[0].start, rows[2][0] + src[0].stop)),
                                   ramp(cols, overlap, range(cols[2][0] + src[1].start, cols[2][0] + src[1].stop)))
        out[dst] += part * weight[:, :, None]
        if is_own:
            own = part
    out = out.astype(dtype)
    marked = np.isnan(own) if nodata is None else np.isnan(own) | (own == nodata)
    return np.where(marked, own, out)
