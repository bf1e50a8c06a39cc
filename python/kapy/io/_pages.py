"""Keeping a memory-mapped file's pages out of the process's resident set.

A computation that walks a mapped file block by block would otherwise keep
every page it touched resident until the kernel needs the memory, so the
process would look as large as the file. Dropping the mapping's pages after
each block leaves them in the page cache (a second pass is still fast) but
not in the process.
"""

from __future__ import annotations

import mmap

import numpy as np


def _mapping(array: np.ndarray | None) -> np.memmap | None:
    """The open memory map behind ``array`` (itself or one of its bases), or None."""
    while array is not None:
        if isinstance(array, np.memmap) and getattr(array, "_mmap", None) is not None:
            return array
        array = getattr(array, "base", None)
    return None


def drop_resident(array: np.ndarray) -> None:
    """Drop the resident pages of the read-only file mapping behind ``array``
    (a memory map or a view of one). Arrays not backed by a mapping are left
    alone."""
    mapped = _mapping(array)
    if mapped is None or not hasattr(mmap, "MADV_DONTNEED"):
        return
    mapped._mmap.madvise(mmap.MADV_DONTNEED)
