"""A scene's pixels read from its file only where they are asked for."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import DTypeLike

from . import _memory

__all__ = ["RowReads"]


class RowReads:
    """A file's pixels as a read-only rows x cols x bands array that reads
    the rows it is sliced to (``pixels[a:b]``) and no more, so that a
    computation going block by block over the rows never holds the scene;
    ``np.asarray`` reads it whole. A read larger than the memory available
    is refused before anything is allocated, naming the sizes (see
    ``_memory``).

    Parameters
    ----------
    path : str
        The file, for the messages.
    shape : tuple of int
        (rows, cols, bands).
    dtype : dtype
        The element type of what ``read`` returns.
    read : callable
        (start, stop) -> those rows, rows x cols x bands; picklable (a
        ``functools.partial`` of a module function) where the pixels go to
        other processes.
    """

    ndim = 3

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: DTypeLike,
                 read: Callable[[int, int], np.ndarray]) -> None:
        self.path, self.shape, self.dtype, self._read = path, tuple(shape), np.dtype(dtype), read

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, key: Any) -> np.ndarray:
        rows, rest = (key[0], key[1:]) if isinstance(key, tuple) else (key, ())
        if isinstance(rows, slice) and rows.step in (None, 1):
            start, stop, _ = rows.indices(self.shape[0])
            picked = slice(None)
        else:  # any other index of rows: the run of rows that holds them
            index = np.arange(self.shape[0])[rows]
            start, stop = (int(index.min()), int(index.max()) + 1) if index.size else (0, 0)
            picked = index - start
        stop = max(start, stop)
        what = "reading it whole" if stop - start == self.shape[0] else f"reading rows {start} to {stop}"
        _memory.require(self.path, (stop - start,) + self.shape[1:], self.dtype, what)
        if stop == start:
            block = np.empty((0,) + self.shape[1:], self.dtype)
        else:
            block = self._read(start, stop)[picked]
        return block[(slice(None),) + tuple(rest)] if rest else block

    def __array__(self, dtype: DTypeLike | None = None) -> np.ndarray:
        whole = self[:]
        return whole if dtype is None else whole.astype(dtype)
