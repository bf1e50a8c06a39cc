"""Plain arrays: .npy (memory-mapped) and .mat files, version 5 through
scipy.io and version 7.3 (HDF5) through h5py."""

import os

import numpy as np

from ._pages import drop_resident
from .errors import ImageFileError

__all__ = ["read_npy", "read_mat", "NpyWriter", "MatWriter"]


def read_npy(path):
    """The array of a .npy file, memory-mapped."""
    path = str(path)
    _exists(path)
    try:
        return np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise ImageFileError(path, f"not a readable .npy array: {error}") from None


def read_mat(path, variable=None, ndims=(3,)):
    """A numeric variable of a .mat file: ``variable`` by name, or the one
    variable with ``ndims`` dimensions. The file's column-major arrays keep
    the shape they were saved with (rows x cols x bands)."""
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


def _mat_arrays(path):
    import h5py
    import scipy.io

    if h5py.is_hdf5(path):  # version 7.3 files
        return _hdf5_mat_arrays(path)
    try:
        contents = scipy.io.loadmat(path)
    except (ValueError, TypeError, OSError) as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None
    return {k: v for k, v in contents.items() if not k.startswith("__") and isinstance(v, np.ndarray)}


def _hdf5_mat_arrays(path):
    import h5py

    try:
        with h5py.File(path, "r") as f:
            # HDF5 stores the column-major arrays with the dimensions reversed.
            return {k: np.asarray(v).T for k, v in f.items() if isinstance(v, h5py.Dataset) and not k.startswith("#")}
    except OSError as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None


def _exists(path):
    if not os.path.isfile(path):
        raise ImageFileError(path, "no such file" if not os.path.exists(path) else "not a file")


class NpyWriter:
    def __init__(self, path, shape, dtype):
        self._map = np.lib.format.open_memmap(path, mode="w+", dtype=dtype, shape=shape)

    def write_rows(self, start, block):
        self._map[start:start + block.shape[0]] = block
        drop_resident(self._map, flush=True)

    def close(self):
        self._map.flush()
        del self._map


class MatWriter:
    """A v5 .mat file of one variable, ``name``; built in memory, written on close."""

    def __init__(self, path, shape, dtype, name="cube"):
        self._path, self._name = path, name
        self._array = np.empty(shape, dtype=dtype)

    def write_rows(self, start, block):
        self._array[start:start + block.shape[0]] = block

    def close(self):
        import scipy.io

        scipy.io.savemat(self._path, {self._name: self._array}, do_compression=False)
