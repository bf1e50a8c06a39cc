"""A lazy result computed on a cluster and written to a file as it comes,
so that neither this process nor the file's writer holds it whole."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

import numpy as np

from .files import open_output
from .image import Metadata

if TYPE_CHECKING:
    import dask.array
    import distributed

__all__ = ["write_lazy"]


def write_lazy(path: str | os.PathLike, lazy: "dask.array.Array", metadata: Metadata,
               client: "distributed.Client", *, format: str | None = None, interleave: str = "bsq") -> None:
    """Compute a lazy result on a cluster and write it as it comes.

    Every row of chunks is submitted at once and each is written, in
    order, as soon as it is done and then released, so this process holds
    one row of chunks at a time. The file appears only once complete, as
    with ``open_output``.

    Parameters
    ----------
    path : str or path-like
        The output file.
    lazy : dask.array.Array
        Rows x cols x bands, or rows x cols (written as one band).
    metadata : Metadata
        Written with the data.
    client : distributed.Client
        The cluster's client (see ``kapy.connect``) that computes the chunks.
    format : {'envi', 'gtiff', 'npy', 'mat'}, optional
        As for ``open_output``.
    interleave : {'bsq', 'bil', 'bip'}, optional
        As for ``open_output``.

    Raises
    ------
    ImageFileError
        The output cannot be written; an earlier file there stays as it was.

    Examples
    --------
    >>> with kapy.connect("tcp://host:8786") as client:  # doctest: +SKIP
    ...     write_lazy("labels.tif", labels, metadata, client)
    """
    shape = lazy.shape if lazy.ndim == 3 else lazy.shape + (1,)
    edges = np.concatenate([[0], np.cumsum(lazy.chunks[0])])
    with open_output(path, shape, lazy.dtype, metadata, format=format, interleave=interleave) as out:
        pending = [(int(a), client.compute(lazy[a:b])) for a, b in zip(edges[:-1], edges[1:])]
        for start, future in pending:
            block = future.result()
            out.write_rows(start, block if block.ndim == 3 else block[:, :, None])
            future.release()
