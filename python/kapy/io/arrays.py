"""Plain arrays: .npy (memory-mapped) and .mat files, version 5 through
scipy.io and version 7.3 (HDF5) through h5py."""

from __future__ import annotations

import contextlib
import os
import zlib
from collections.abc import Iterator
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import DTypeLike

from . import _mat5, _memory
from ._raw import RawWriter
from .errors import ImageFileError

if TYPE_CHECKING:
    import h5py

__all__ = ["read_npy", "read_mat", "mat_layout", "mat_rows_readable", "read_mat_rows", "NpyWriter", "MatWriter"]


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
    the shape they were saved with (rows x cols x bands). Only that variable
    is read (a version 5 file's whole, decompressed), once its declared size
    is known to fit in memory (see ``_memory``).

    An ImageFileError for a missing or unreadable file, a ``variable`` the
    file does not hold, or, without one, no or several fitting variables,
    or a variable larger than the memory available."""
    import h5py

    path = str(path)
    _exists(path)
    if h5py.is_hdf5(path):  # version 7.3 files
        with _hdf5_file(path) as f:
            datasets = _hdf5_datasets(f)
            name = _chosen(path, {k: (d.shape[::-1], d.dtype) for k, d in datasets.items()}, variable, ndims)
            _memory.require(path, datasets[name].shape[::-1], datasets[name].dtype)
            # HDF5 stores the column-major arrays with the dimensions reversed.
            return np.asarray(datasets[name]).T
    layouts = _mat5.variables(path)
    name = _chosen(path, layouts, variable, ndims)
    _memory.require(path, *layouts[name])
    return _v5_array(path, name)


def mat_layout(path: str | os.PathLike, variable: str | None = None,
               ndims: tuple[int, ...] = (3,)) -> tuple[tuple[int, ...], np.dtype]:
    """The saved shape and the dtype of the variable ``read_mat`` reads,
    from the file's headers alone (of a version 5 file, the variables'
    headers: not a value is decompressed). Errors as for ``read_mat``."""
    import h5py

    path = str(path)
    _exists(path)
    if not h5py.is_hdf5(path):
        layouts = _mat5.variables(path)
        return layouts[_chosen(path, layouts, variable, ndims)]
    with _hdf5_file(path) as f:
        datasets = _hdf5_datasets(f)
        name = _chosen(path, {k: (d.shape[::-1], d.dtype) for k, d in datasets.items()}, variable, ndims)
        return datasets[name].shape[::-1], datasets[name].dtype


def mat_rows_readable(path: str | os.PathLike) -> bool:
    """Whether rows of a .mat file's variables can be read without the rest
    (version 7.3, HDF5), rather than only whole (version 5)."""
    import h5py

    return h5py.is_hdf5(str(path))


def read_mat_rows(path: str | os.PathLike, start: int, stop: int, variable: str | None = None,
                  ndims: tuple[int, ...] = (3,)) -> np.ndarray:
    """Rows ``start`` to ``stop`` (the first axis as saved) of the variable
    ``read_mat`` reads from a version 7.3 file, and no more of the file:
    the saved first axis is the last one in HDF5, and an HDF5 selection
    along it reads (and decompresses) only the storage chunks it touches.

    An ImageFileError for a version 5 file, which cannot be read in part,
    and as for ``read_mat``."""
    import h5py

    path = str(path)
    _exists(path)
    if not h5py.is_hdf5(path):
        raise ImageFileError(path, "is a version 5 .mat file, which can only be read whole")
    with _hdf5_file(path) as f:
        datasets = _hdf5_datasets(f)
        name = _chosen(path, {k: (d.shape[::-1], d.dtype) for k, d in datasets.items()}, variable, ndims)
        return datasets[name][..., start:stop].T


def _chosen(path: str, layouts: dict[str, tuple[tuple[int, ...], np.dtype]], variable: str | None,
            ndims: tuple[int, ...]) -> str:
    """The name of the variable to read, from each variable's shape and dtype."""
    if variable is not None:
        if variable not in layouts:
            held = ", ".join(sorted(layouts)) or "none"
            raise ImageFileError(path, f"has no variable '{variable}' (it holds: {held})")
        return variable
    fitting = sorted(name for name, (shape, dtype) in layouts.items() if len(shape) in ndims and dtype.kind in "iuf")
    if len(fitting) != 1:
        want = " or ".join(f"{n}-D" for n in ndims)
        found = ", ".join(f"{n} {layouts[n][0]}" for n in sorted(layouts)) or "none"
        raise ImageFileError(path, f"{'holds several' if fitting else 'holds no'} numeric {want} variables; "
                             f"name one (variables: {found})")
    return fitting[0]


def _v5_array(path: str, name: str) -> np.ndarray:
    """The variable ``name`` of a version 5 .mat file, read alone."""
    import scipy.io

    try:
        return scipy.io.loadmat(path, variable_names=[name])[name]
    except (ValueError, TypeError, OSError, zlib.error) as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None
    except Exception as error:
        # SciPy's own read error derives from Exception alone and is not
        # exported by scipy.io itself; anything else is no file fault.
        if type(error).__name__ != "MatReadError":
            raise
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None


@contextlib.contextmanager
def _hdf5_file(path: str) -> Iterator:
    """A version 7.3 file open for reading; an ImageFileError if HDF5 cannot
    read it."""
    import h5py

    try:
        with h5py.File(path, "r") as f:
            yield f
    except OSError as error:
        raise ImageFileError(path, f"not a readable .mat file: {error}") from None


def _hdf5_datasets(f: "h5py.File") -> dict:
    """The variables of an open version 7.3 file (its datasets but the format's
    own "#refs#" and the like), unread."""
    import h5py

    return {k: v for k, v in f.items() if isinstance(v, h5py.Dataset) and not k.startswith("#")}


def _exists(path: str) -> None:
    """An ImageFileError unless ``path`` is a file."""
    if not os.path.isfile(path):
        raise ImageFileError(path, "no such file" if not os.path.exists(path) else "not a file")


class NpyWriter:
    """A .npy file written row block by row block with plain writes (see
    ``_raw`` and ``files.open_output``)."""

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: DTypeLike) -> None:
        dtype = np.dtype(dtype)
        self._data = RawWriter(path, shape, dtype, "bip", head=_npy_header(shape, dtype))

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        self._data.write_rows(start, block)

    def close(self) -> None:
        """Close the file."""
        self._data.close()


def _npy_header(shape: tuple[int, ...], dtype: np.dtype) -> bytes:
    """The header of a C-ordered .npy file of ``shape`` and ``dtype``, in the
    oldest format version that can hold it."""
    import io

    fields = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": tuple(shape)}
    buffer = io.BytesIO()
    try:
        np.lib.format.write_array_header_1_0(buffer, fields)
    except ValueError:  # a header too long for version 1.0
        buffer = io.BytesIO()
        np.lib.format.write_array_header_2_0(buffer, fields)
    return buffer.getvalue()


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
