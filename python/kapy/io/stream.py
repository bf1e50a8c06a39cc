"""A lazy result computed and written to a file as it comes, on whatever
scheduler computes it, so that neither this process nor the workers hold it
whole.

The blocks come back here and only this process writes: a worker's writes
into a memory map or an open file would go to its own copy (pickled with
the task) or to a file it may not share with this machine.
"""

from __future__ import annotations

import collections
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING

import numpy as np

from .. import _checks as check
from .. import _cluster, _dispatch
from . import files
from .files import open_output
from .image import Image, Metadata

if TYPE_CHECKING:
    import dask.array
    import distributed

__all__ = ["write_image", "write_lazy"]

# Result bytes a local scheduler computes at a time before they are
# written: enough rows of chunks to keep every thread busy, few enough to
# stay far below a scene's size.
LOCAL_WINDOW_BYTES = 256 << 20


def write_image(path: str | os.PathLike, image: "Image | np.ndarray | dask.array.Array", *,
                format: str | None = None, interleave: str = "bsq") -> None:
    """Write a scene file as ENVI, GeoTIFF, .npy or .mat: an array or
    Image in memory as ``kapy.io.files.write_image`` writes it, a Dask
    array (or an Image over one) computed and written as it comes on any
    scheduler, by ``write_lazy``.

    Parameters
    ----------
    path : str or path-like
        The output file; an earlier one stays as it was if writing fails.
    image : Image, (rows, cols, bands) array_like or Dask array
        What to write, with its metadata when an Image.
    format, interleave : str, optional
        As for ``open_output``.

    Raises
    ------
    ImageFileError
        The output cannot be written.
    ClusterError
        A lazy result whose cluster lost its scheduler or a worker.
    """
    # An Image's first row tells whether it is lazy without reading it whole.
    if not _dispatch.is_dask(image.rows(0, 1) if isinstance(image, Image) else image):
        files.write_image(path, image, format=format, interleave=interleave)
    elif isinstance(image, Image):
        write_lazy(path, image.data, image.metadata, format=format, interleave=interleave, inputs=[image.path])
    else:
        write_lazy(path, image, format=format, interleave=interleave)


def write_lazy(path: str | os.PathLike, lazy: "dask.array.Array", metadata: Metadata | None = None,
               client: "distributed.Client | None" = None, *, format: str | None = None,
               interleave: str = "bsq", workers: list[str] | None = None,
               inputs: Iterable[str | os.PathLike | None] = ()) -> None:
    """Compute a lazy result and write it to a file as it comes.

    The result is computed one row of chunks after another, a few rows
    ahead of the one being written, and each row of chunks is written here,
    in order, and let go; so memory stays that of a few rows of chunks
    whatever the result's size. The file appears only once complete, as
    with ``open_output``; on any failure nothing is left at ``path`` and an
    earlier file there stays as it was. ``kapy.write_image`` comes here for
    a lazy array or Image.

    Parameters
    ----------
    path : str or path-like
        The output file.
    lazy : dask.array.Array
        Rows x cols x bands, or rows x cols (written as one band).
    metadata : Metadata, optional
        Written with the data.
    client : distributed.Client, optional
        The cluster that computes the chunks; by default the client that
        ``kapy.connect`` made the default, if any, else Dask's configured
        local scheduler (threads, processes or synchronous).
    format : {'envi', 'gtiff', 'npy', 'mat'}, optional
        As for ``open_output``.
    interleave : {'bsq', 'bil', 'bip'}, optional
        As for ``open_output``.
    workers : list of str, optional
        On a cluster, the workers that may compute the result (see
        ``kapy._cluster.check_workers``); by default any.
    inputs : iterable of str or path-like, optional
        The files the result is read from, which the output may not be
        (see ``check_output``).

    Raises
    ------
    ImageFileError
        The output cannot be written; an earlier file there stays as it was.
    ClusterError
        The cluster's scheduler was lost, or a worker died on a chunk.

    Examples
    --------
    >>> with kapy.connect("tcp://host:8786"):  # doctest: +SKIP
    ...     kapy.write_image("abundances.tif", kapy.fcls(endmembers, kapy.read_lazy("scene.hdr")))
    """
    check.ndim("write_lazy", "lazy", lazy, (2, 3), "a 2-D or 3-D Dask array rows x cols (x bands)")
    if lazy.ndim == 2:
        lazy = lazy[:, :, None]
    edges = np.concatenate([[0], np.cumsum(lazy.chunks[0])]).astype(int)
    slabs = [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]
    client = client if client is not None else _cluster.current_client(lazy)
    with open_output(path, lazy.shape, lazy.dtype, metadata if metadata is not None else Metadata(),
                     format=format, interleave=interleave, inputs=inputs) as out:
        if client is None:
            _local(out, lazy, slabs)
            return
        largest = max(lazy.chunks[0]) * max(lazy.chunks[1]) * lazy.shape[2] * lazy.dtype.itemsize
        with _cluster.failures_explained(client, largest / 2**20, "rechunk the work into smaller chunks"):
            _on_cluster(out, lazy, slabs, client, workers)


def _local(out, lazy: "dask.array.Array", slabs: list[tuple[int, int]]) -> None:
    """A local scheduler's result written in rows of chunks.

    Threads (or no threads) share this process's writer: each row of chunks
    goes to it as the scheduler finishes it, in the one computation of the
    whole result, so work that rows share (denoising's tile overlaps) is
    done once. Dask's processes cannot reach the writer; their rows come
    back a window at a time, written in order, and work shared across a
    window's edge is done again in the next."""
    import dask
    import dask.array as da
    import dask.local
    import dask.threaded
    from dask.base import get_scheduler

    if get_scheduler(collections=[lazy]) in (dask.threaded.get, dask.local.get_sync):
        da.store(lazy.rechunk({1: -1, 2: -1}), _Rows(out), lock=True)
        return
    row_bytes = lazy.shape[1] * lazy.shape[2] * lazy.dtype.itemsize
    per_window = max(1, LOCAL_WINDOW_BYTES // max(1, row_bytes * max(b - a for a, b in slabs)))
    for first in range(0, len(slabs), per_window):
        window = slabs[first:first + per_window]
        for (start, _), block in zip(window, dask.compute(*(lazy[a:b] for a, b in window))):
            out.write_rows(start, block)


class _Rows:
    """A target for ``dask.array.store`` of whole rows: each block it is
    given goes to the writer's ``write_rows`` at its first row."""

    def __init__(self, out) -> None:
        self._out = out

    def __setitem__(self, where: tuple[slice, ...], block: np.ndarray) -> None:
        self._out.write_rows(where[0].start or 0, block)


def _on_cluster(out, lazy: "dask.array.Array", slabs: list[tuple[int, int]], client: "distributed.Client",
                workers: list[str] | None) -> None:
    """Rows of chunks submitted a few ahead of the one written: chunks for
    every worker thread three times over, so that a slow chunk at the head
    (rows are written, and more submitted, in order) leaves the threads two
    rounds of others. The next row is submitted before the written one is
    let go, so work two rows share (an overlap) stays on the workers for
    the second."""
    threads = sum(w.threads for w in _cluster.workers_of(client, workers)) or 1
    ahead = max(2, -(-3 * threads // max(1, len(lazy.chunks[1]) * len(lazy.chunks[2]))))
    # The first rows in one submission, so that every thread starts at once.
    first = slabs[:ahead]
    pending = collections.deque(zip((a for a, _ in first),
                                    client.compute([lazy[a:b] for a, b in first], workers=workers)))
    waiting = iter(slabs[ahead:])

    def submit() -> None:
        for a, b in waiting:
            pending.append((a, client.compute(lazy[a:b], workers=workers)))
            return

    while pending:
        start, future = pending.popleft()
        block = future.result()
        out.write_rows(start, block)
        submit()
        future.release()
