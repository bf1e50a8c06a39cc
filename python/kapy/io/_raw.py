"""Raw pixel data written with plain writes at known offsets: the data of an
ENVI file and of a .npy file.

The file's whole size is reserved first, so that a disk without room for
the result is found before any work is done, and every write is a checked
system call: a full disk, a quota or an I/O error arrives as an OSError.
(Written through a memory map instead, the same fault is a SIGBUS that
kills the process with no message and leaves the file behind.)
"""

from __future__ import annotations

import ctypes
import errno
import os

import numpy as np

__all__ = ["RawWriter", "LAYOUTS"]

# The order of the axes on disk of each interleave, as axes of a rows x cols
# x bands cube.
LAYOUTS = {"bsq": (2, 0, 1), "bil": (0, 2, 1), "bip": (0, 1, 2)}


class RawWriter:
    """Rows x cols x bands pixels of ``dtype`` written at ``offset`` of the
    file ``path`` in one of ``LAYOUTS``, a block of whole rows at a time;
    ``head`` (bytes) goes before them.

    Raises
    ------
    OSError
        The file cannot be opened, its size cannot be reserved, or a write
        fails.
    """

    def __init__(self, path: str, shape: tuple[int, int, int], dtype: np.dtype, interleave: str,
                 head: bytes = b"") -> None:
        self._shape, self._dtype, self._interleave = shape, np.dtype(dtype), interleave
        self._offset = len(head)
        self._fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
        try:
            size = self._offset + int(np.prod(shape)) * self._dtype.itemsize
            _reserve(self._fd, size)
            os.ftruncate(self._fd, size)
            _write_all(self._fd, head, 0)
        except BaseException:
            os.close(self._fd)
            raise

    def write_rows(self, start: int, block: np.ndarray) -> None:
        """Write ``block`` (rows x cols x bands) from row ``start`` on."""
        rows, cols, bands = self._shape
        size = self._dtype.itemsize
        if self._interleave == "bsq":
            for b in range(bands):
                band = np.ascontiguousarray(block[:, :, b], dtype=self._dtype)
                _write_all(self._fd, band, self._offset + (b * rows + start) * cols * size)
            return
        disk = np.ascontiguousarray(block.transpose(LAYOUTS[self._interleave]), dtype=self._dtype)
        _write_all(self._fd, disk, self._offset + start * cols * bands * size)

    def close(self) -> None:
        """Close the file (syncing it is the caller's: see ``_atomic``)."""
        fd, self._fd = self._fd, -1
        if fd >= 0:
            os.close(fd)


def _reserve(fd: int, size: int) -> None:
    """Reserve ``size`` bytes of disk for the file where the file system can
    (the kernel's fallocate); one that cannot is written without. (The C
    library's posix_fallocate would instead write a byte into every block of
    such a file system, a pass over the whole file before the work.)"""
    if size == 0:
        return
    if _fallocate(fd, 0, 0, size) != 0:
        code = ctypes.get_errno()
        if code not in (errno.EINVAL, errno.EOPNOTSUPP, errno.ENOSYS):
            raise OSError(code, os.strerror(code))


def _kernel_fallocate():
    """The C library's wrapper of the fallocate system call, with 64-bit offsets."""
    call = ctypes.CDLL(None, use_errno=True).fallocate64
    call.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64)
    call.restype = ctypes.c_int
    return call


_fallocate = _kernel_fallocate()


def _write_all(fd: int, data: bytes | np.ndarray, offset: int) -> None:
    """Write all of ``data`` at ``offset``, however many calls it takes."""
    view = memoryview(data).cast("B")
    done = 0
    while done < len(view):
        done += os.pwrite(fd, view[done:], offset + done)
