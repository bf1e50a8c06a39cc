"""Scene files read lazily, as Dask arrays whose chunks the workers read.

Dask is imported only when a file is read lazily.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from .. import _checks as check
from .files import read_rows, scene_source

if TYPE_CHECKING:
    import dask.array

    from .image import Image


def read_lazy(path: str | os.PathLike, chunk_rows: int = 512, *, variable: str | None = None,
              ortho: bool = False, mask_file: str | bool | None = None,
              quality: bool | Sequence[str] | None = None) -> "dask.array.Array":
    """Read a scene file lazily, as a Dask array.

    Only the path travels with the tasks: whichever worker computes a chunk
    opens the file, reads that chunk's rows and nothing else, and closes it
    again (so a cluster's workers need the file at the same path), so a
    scene larger than memory is read with a chunk's memory. Here, only the
    file's header is read. ENVI files are read by plain reads of the
    chunk's rows, .npy files through their mapping, whose pages are let go
    after each chunk; a GeoTIFF or other raster by a windowed read of the
    chunk's rows; a version 7.3 .mat file (HDF5) by a selection of those
    rows; a mission product by reading what the chunk's rows need (the
    swath pixels an EMIT grid's rows show through its GLT).

    A version 5 .mat file is the exception: its variables are stored,
    usually compressed, as a whole and cannot be read in part. It is read
    once, here, and the chunks are cut from that copy (which a cluster's
    scheduler then hands to its workers). Refusing it would refuse files
    that ``read_image`` reads, while their format's 32-bit sizes bound
    them (a variable of 2 GB or more is saved only as version 7.3), so
    reading once is what the file allows; a scene too large for memory
    should be saved as version 7.3.

    Parameters
    ----------
    path : str or path-like
        Any file ``kapy.read_image`` reads; made absolute for the tasks.
    chunk_rows : int, optional
        Whole rows per chunk, >= 1; the last chunk takes the rest.
    variable : str, optional
        The cube's name in a .mat file that holds several 3-D arrays.
    ortho, mask_file, quality : optional
        How a mission product is read, as for ``kapy.io.read_image``.

    Returns
    -------
    dask.array.Array
        Rows x cols x bands in the file's dtype, native byte order, every
        band of the file; exactly what ``read_image`` reads. Its metadata
        is ``kapy.io.read_header``'s.

    Raises
    ------
    ImageFileError
        The file cannot be read (its header and size are checked now).
    TypeError, ValueError
        ``chunk_rows`` is not an integer >= 1.
    """
    return read_lazy_image(path, chunk_rows, variable=variable, ortho=ortho, mask_file=mask_file, quality=quality).data


def read_lazy_image(path: str | os.PathLike, chunk_rows: int = 512, *, variable: str | None = None,
                    ortho: bool = False, mask_file: str | bool | None = None,
                    quality: bool | Sequence[str] | None = None) -> "Image":
    """Read a scene file lazily as an ``Image`` over a Dask array: its
    metadata from the file's header (``kapy.io.read_header``), its pixels
    ``read_lazy``'s, so that a band selection stays lazy too.

    Parameters
    ----------
    path, chunk_rows, variable, ortho, mask_file, quality
        As for ``read_lazy``.

    Returns
    -------
    Image
        What ``read_image`` returns, but for ``data``, which is
        ``read_lazy``'s Dask array (and ``dtype``, in native byte order).

    Raises
    ------
    ImageFileError, TypeError, ValueError
        As for ``read_lazy``.
    """
    import dask.array as da
    from dask import delayed

    chunk_rows = check.integer("read_lazy", "chunk_rows", chunk_rows, 1)
    how = dict(variable=variable, ortho=ortho, mask_file=mask_file, quality=quality)
    header, whole = scene_source(path, **how)
    if whole is not None:
        whole = np.ascontiguousarray(whole, dtype=whole.dtype.newbyteorder("="))
        return header.image(da.from_array(whole.reshape(header.shape), chunks=(chunk_rows, -1, -1)))
    absolute = os.path.abspath(os.fspath(path))
    rows, cols, bands = header.shape
    dtype = header.dtype.newbyteorder("=")
    read = delayed(read_rows, pure=True)
    parts = [da.from_delayed(read(absolute, start, min(rows, start + chunk_rows), **how),
                             shape=(min(rows, start + chunk_rows) - start, cols, bands), dtype=dtype)
             for start in range(0, rows, chunk_rows)]
    return header.image(da.concatenate(parts, axis=0))
