"""Orthorectification through a geometry lookup table (GLT), by rows.

A GLT is a map-projected grid whose every cell names the swath pixel seen
there: a column (``glt_x``) and a row (``glt_y``), both counted from 1, 0
for a cell no pixel reaches. A row block of the grid is filled by looking
its cells up in the swath.

The cells of one grid row block reach a band of swath rows that can be most
of the swath (the grid is north up, the swath along the orbit), but only a
narrow span of columns in each of them. So the swath is read in windows of
whole-row spans and, in each window, only the columns the block's cells
reach: at any time one window of the swath and the output block are in
memory, whatever the scene's size.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from ..errors import ImageFileError

__all__ = ["GltBlock", "glt_block", "orthorectify_rows"]

# About how much swath one window holds (counted as float64, like
# Image.row_blocks counts its blocks).
WINDOW_BYTES = 32 << 20
# Pixels gathered from a window at a time.
SCATTER_PIXELS = 4096


@dataclass(frozen=True)
class GltBlock:
    """The lookups of one row block of the grid.

    Attributes
    ----------
    cells : (n,) ndarray of int64
        Flat indices into the block (row * grid columns + column) of the
        cells a swath pixel reaches, ordered by swath row.
    swath_rows, swath_cols : (n,) ndarray of int64
        Their swath pixels, from 0, in the same order.
    """

    cells: np.ndarray
    swath_rows: np.ndarray
    swath_cols: np.ndarray


def glt_block(path: str, product: str, glt_x: np.ndarray, glt_y: np.ndarray, first_row: int,
              swath_shape: tuple[int, int], fill: int | None = None) -> GltBlock:
    """The lookups of a row block of the grid from its GLT rows.

    Parameters
    ----------
    path, product : str
        For errors: the file and the product's name.
    glt_x, glt_y : (rows, cols) ndarray of int
        The block's GLT rows as stored (from 1, 0 for no pixel).
    first_row : int
        The grid row of the block's first row, for errors.
    swath_shape : (rows, cols)
        The swath's size.
    fill : int, optional
        The GLT's fill value, which marks a cell no pixel reaches as 0 does.

    Returns
    -------
    GltBlock

    Raises
    ------
    ImageFileError
        A cell that names a pixel outside the swath, with its grid row and
        column (from 0) and the value found.
    """
    rows, cols = swath_shape
    gx = np.asarray(glt_x, dtype=np.int64).reshape(-1)
    gy = np.asarray(glt_y, dtype=np.int64).reshape(-1)
    width = glt_x.shape[1]
    reached = (gx != 0) & (gy != 0)
    if fill is not None:
        reached &= (gx != fill) & (gy != fill)
    for name, values, limit in (("glt_x", gx, cols), ("glt_y", gy, rows)):
        outside = np.flatnonzero(reached & ((values < 1) | (values > limit)))
        if outside.size:
            at = int(outside[0])
            raise ImageFileError(path, f"{product}: GLT cell at grid row {first_row + at // width}, column "
                                 f"{at % width} has {name} = {int(values[at])}, outside the swath's 1 .. {limit}; "
                                 "the GLT does not belong to this swath")
    cells = np.flatnonzero(reached)
    swath_rows = gy[cells] - 1
    order = np.argsort(swath_rows, kind="stable")
    return GltBlock(cells[order], swath_rows[order], gx[cells][order] - 1)


def orthorectify_rows(lookups: GltBlock, grid_shape: tuple[int, int], bands: int, dtype: np.dtype, fill: float,
                      read_swath: Callable[[int, int, int, int], np.ndarray], swath_cols: int) -> np.ndarray:
    """A row block of the grid filled from the swath through its lookups.

    Parameters
    ----------
    lookups : GltBlock
        From ``glt_block``.
    grid_shape : (rows, cols)
        The block's size on the grid.
    bands : int
        Bands per pixel.
    dtype : numpy.dtype
        The output's element type.
    fill : float
        The value of cells no pixel reaches.
    read_swath : callable
        (row0, row1, col0, col1) -> swath[row0:row1, col0:col1, :], the
        window of the swath, rows x cols x bands.
    swath_cols : int
        The swath's column count, which sets the window's rows.

    Returns
    -------
    (rows, cols, bands) ndarray
        The block, C-ordered.
    """
    out = np.full((grid_shape[0] * grid_shape[1], bands), fill, dtype=dtype)
    n = lookups.cells.size
    window_rows = max(1, WINDOW_BYTES // max(1, swath_cols * bands * 8))
    start = 0
    while start < n:
        row0 = int(lookups.swath_rows[start])
        # Lookups are ordered by swath row: the window's are a run of them.
        stop = int(np.searchsorted(lookups.swath_rows, row0 + window_rows, side="left"))
        rows = lookups.swath_rows[start:stop]
        cols = lookups.swath_cols[start:stop]
        col0, col1 = int(cols.min()), int(cols.max()) + 1
        row1 = int(rows[-1]) + 1
        window = read_swath(row0, row1, col0, col1)
        # In runs, so that the gathered pixels never add much to the window.
        for a in range(0, stop - start, SCATTER_PIXELS):
            b = min(stop - start, a + SCATTER_PIXELS)
            out[lookups.cells[start + a:start + b]] = window[rows[a:b] - row0, cols[a:b] - col0]
        del window
        start = stop
    return out.reshape(grid_shape[0], grid_shape[1], bands)
