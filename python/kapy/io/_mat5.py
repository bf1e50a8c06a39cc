"""The variables of a version 5 .mat file, read from their headers alone.

A version 5 file is a 128-byte file header and one data element per
variable: an 8-byte tag (type, byte count) and a matrix element whose first
sub-elements are the array flags (class), the dimensions and the name, with
the data after them. A variable may be stored compressed (a zlib stream of
the matrix element): only the first bytes of the stream are decompressed
here, so that a small file of compressed zeros that declares gigabytes
costs nothing to look at, and its size can be refused before it is read.
"""

from __future__ import annotations

import struct
import zlib

import numpy as np

from .errors import ImageFileError

__all__ = ["variables"]

_MATRIX, _COMPRESSED = 14, 15
_INT8, _INT32, _UINT32 = 1, 5, 6

# Array classes and the dtype of their values; the others (cell, struct,
# object, char, sparse) hold no plain numeric array.
_CLASSES = {6: np.float64, 7: np.float32, 8: np.int8, 9: np.uint8, 10: np.int16, 11: np.uint16, 12: np.int32,
            13: np.uint32, 14: np.int64, 15: np.uint64}
_COMPLEX, _LOGICAL = 0x0800, 0x0200

# Enough of a matrix element for its flags, dimensions and name.
_HEAD_BYTES = 1 << 12


def variables(path: str) -> dict[str, tuple[tuple[int, ...], np.dtype]]:
    """Each variable's name, shape and dtype (object for a variable that is
    not a plain numeric array, complex for complex data, bool for logical);
    an ImageFileError for a file that is empty or not a version 5 .mat file."""
    with open(path, "rb") as f:
        header = f.read(128)
        if len(header) < 128:
            raise ImageFileError(path, f"not a readable .mat file: {'it is empty' if not header else 'too short'}")
        order = {b"IM": "<", b"MI": ">"}.get(header[126:128])
        if order is None:
            raise ImageFileError(path, "not a readable .mat file: no version 5 header")
        found = {}
        while True:
            tag = f.read(8)
            if len(tag) < 8:
                return found
            kind, count = struct.unpack(order + "II", tag)
            start = f.tell()
            if kind == _COMPRESSED:
                head = _inflated_head(path, f.read(min(count, _HEAD_BYTES)))
            elif kind == _MATRIX:
                head = tag + f.read(min(count, _HEAD_BYTES))
            else:
                head = None
            if head is not None:
                name, shape, dtype = _matrix_head(path, head, order)
                found[name] = (shape, dtype)
            f.seek(start + count + (-count % 8 if kind != _COMPRESSED else 0))


def _inflated_head(path: str, first: bytes) -> bytes:
    """At most ``_HEAD_BYTES`` of the matrix element a compressed element
    starts with, from its first compressed bytes."""
    try:
        return zlib.decompressobj().decompress(first, _HEAD_BYTES)
    except zlib.error as error:
        raise ImageFileError(path, f"not a readable .mat file: a compressed variable is damaged ({error})") from None


def _matrix_head(path: str, head: bytes, order: str) -> tuple[str, tuple[int, ...], np.dtype]:
    """(name, shape, dtype) from the start of a matrix element (with its tag)."""
    try:
        kind, _ = struct.unpack_from(order + "II", head, 0)
        if kind != _MATRIX:
            raise ValueError("not a matrix")
        offset = 8
        flags, offset = _element(head, offset, order)
        dims, offset = _element(head, offset, order)
        name, offset = _element(head, offset, order)
    except (struct.error, ValueError):
        raise ImageFileError(path, "not a readable .mat file: a variable's header is damaged") from None
    word = struct.unpack_from(order + "I", flags, 0)[0]
    shape = tuple(int(n) for n in np.frombuffer(dims, dtype=order + "i4"))
    dtype = np.dtype(object)
    if word & 0xFF in _CLASSES:
        # The values may be stored in a narrower type than their class, never
        # a wider one: more bytes than that is a file whose reading would
        # allocate what its dimensions do not say.
        stored = _stored_bytes(head, offset, order)
        most = int(np.prod(shape, dtype=object)) * 8
        if stored is not None and stored > most:
            raise ImageFileError(path, f"variable '{name.decode('latin-1')}' holds {stored} bytes of values, more "
                                 f"than its dimensions {shape} can take ({most}); the file is damaged")
        dtype = np.dtype(_CLASSES[word & 0xFF])
        if word & _LOGICAL:
            dtype = np.dtype(bool)
        elif word & _COMPLEX:
            dtype = np.result_type(dtype, np.complex64)
    return name.decode("latin-1"), shape, dtype


def _stored_bytes(head: bytes, offset: int, order: str) -> int | None:
    """The byte count of the values' element at ``offset``, if the head holds its tag."""
    try:
        first, = struct.unpack_from(order + "I", head, offset)
        return first >> 16 if first >> 16 else struct.unpack_from(order + "I", head, offset + 4)[0]
    except struct.error:
        return None


def _element(head: bytes, offset: int, order: str) -> tuple[bytes, int]:
    """The data of the sub-element at ``offset`` and the offset after it,
    in the normal or the small (4-byte data) form."""
    first, = struct.unpack_from(order + "I", head, offset)
    if first >> 16:  # small: the count in the upper half, the data in the next 4 bytes
        count = first >> 16
        return head[offset + 4:offset + 4 + count], offset + 8
    count, = struct.unpack_from(order + "I", head, offset + 4)
    data = head[offset + 8:offset + 8 + count]
    if len(data) < count:
        raise ValueError("cut short")
    return data, offset + 8 + count + (-count % 8)
