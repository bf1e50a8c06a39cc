"""Plain arrays: .npy (memory-mapped) and .mat files, version 5 through
scipy.io and version 7.3 (HDF5) through h5py."""

from __future__ import annotations

import os

import numpy as np
from numpy.typing import DTypeLike

from ._pages import drop_resident
from .errors import ImageFileError

__all__ = ["read_npy", "read_mat", "NpyWriter", "MatWriter"]


def read_npy(path: str | os.PathLike) -> np.ndarray:
    """The array of a .npy file, memory-mapped read-only; an ImageFileError
    for a missing file or one that is not a .npy array (pickled objects are
    refused)."""
    path = str(path)
    _exists(path)
    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise ImageFileError(path, f"not a readable .npy array: {error}") from None


def read_mat(path: str | os.PathLike, variable: str | None = None, ndims: tuple[int, ...] = (3,)) -> np.ndarray:
    """A numeric variable of a .mat file: ``variable`` by name, or the one
    variable with ``ndims`` dimensions. The file's column-major arrays keep
    the shape they were saved with (rows x cols x bands). The whole file is
    read into memory.

    An ImageFileError for a missing or unreadable file, a ``variable`` the
    file does not hold, or, without one, no or several fitting variables."""
    path = str(path)
    _exists(path)
    arrays = _mat_arrays(path)
    if variable is not None:
        if variable not in arrays:
            raise ImageFileError(path, f"has no variable '{variable}' (it holds: {', '.join(sorted(arrays)) or 'none'})")
        return arrays[variable]
    fitting = sorted(name for name, a in arrays.items() if a.ndim in ndims and a.dtype.kind in "iuf")
    if len(fitting) != 1:
        want = " or ".join(f"{n}-D" for n in ndims)
        found = ", ".join(f"{n} {arrays[n].shape}" for n in sorted(arrays)) or "none"
        raise ImageFileError(path, f"{'holds several' if fitting else 'holds no'} numeric {want} variables; "
                             f"name one (variables: {found})")
    return arrays[fitting[0]]


def _mat_arrays(path: str) -> dict[str, np.ndarray]:
    """Every array variable of a .mat file of either version, by name."""
    import h5py
    import scipy.io

    if h5py.is_hdf5(path):  # version 7.3 files
        return _hdf5_mat_arrays(path)
    try:
        contents = scipy.io.loadmat(path)
    except (ValueError, TypeError, OSError) as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None
    return {k: v for k, v in contents.items() if not k.startswith("__") and isinstance(v, np.ndarray)}


def _hdf5_mat_arrays(path: str) -> dict[str, np.ndarray]:
    """The datasets of a version 7.3 file, in the shapes they were saved with."""
    import h5py

    try:
        with h5py.File(path, "r") as f:
            # HDF5 stores the column-major arrays with the dimensions reversed.
            return {k: np.asarray(v).T for k, v in f.items() if isinstance(v, h5py.Dataset) and not k.startswith("#")}
    except OSError as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None


def _exists(path: str) -> None:
    """An ImageFileError unless ``path`` is a file."""
    if not os.path.isfile(path):
        raise ImageFileError(path, "no such file" if not os.path.exists(path) else "not a file")


class NpyWriter:
    """A .npy file written row block by row block through a memory map
    (see ``files.open_output``)."""

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: DTypeLike) -> None:
        self._map = np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=shape)

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        self._map[start:start + block.shape[0]] = block
        drop_resident(self._map, flush=True)

    def close(self) -> None:
        """Flush and unmap the file."""
        self._map.flush()
        del self._map


class MatWriter:
    """A v5 .mat file of one variable, ``name``; built in memory, written on close."""

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: DTypeLike, name: str = "cube") -> None:
        self._path, self._name = path, name
        self._array = np.empty(shape, dtype=dtype)

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Put ``block`` (rows x cols x bands) in from row ``start`` on."""
        self._array[start:start + block.shape[0]] = block

    def close(self) -> None:
        """Write the file."""
        import scipy.io

        scipy.io.savemat(self._path, {self._name: self._array}, do_compression=False)
