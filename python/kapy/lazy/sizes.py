"""Chunk and tile sizes for a cluster's workers, from what each worker may
hold and what one task costs.

A task's cost is its peak memory: the block it reads, what the plug-in
allocates for it, and the block it returns. The figures below were measured
as the growth of a process's peak resident set over one call at the
default parameters (single-threaded; a thread's own working set grows with
the block, not with the threads). A worker runs a task on each of its
threads at once, so a task may use its thread's share of the worker's
memory limit, less what the worker holds besides: the process itself and the
results waiting to be fetched.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

from .._cluster import Worker, chunk_count

__all__ = ["task_budget", "unmix_pixel_bytes", "denoise_pixel_bytes", "segment_pixel_bytes", "chunk_rows",
           "tile_side", "even_chunks"]

# What a worker process holds before any task: the interpreter, numpy,
# Dask, the plug-ins.
WORKER_BASE = 256 << 20
# The share of its memory limit a worker fills with tasks: distributed
# starts spilling at 60 % and restarts the worker at 95 %.
WORKER_SHARE = 0.6
# A task's budget when no worker reports a limit.
UNLIMITED_BUDGET = 1 << 30
# Never plan a task smaller than this, however small the limit: below it a
# worker cannot run the plug-ins at all.
SMALLEST_BUDGET = 16 << 20


def task_budget(workers: Sequence[Worker]) -> int:
    """Bytes one task may use on the most constrained of ``workers``."""
    limits = [(w.memory_limit * WORKER_SHARE - WORKER_BASE) / max(1, w.threads)
              for w in workers if w.memory_limit]
    return int(max(SMALLEST_BUDGET, min(limits, default=UNLIMITED_BUDGET)))


def unmix_pixel_bytes(bands: int, p: int, itemsize: int) -> int:
    """Bytes an unmixing task uses per pixel: the pixel as read and as the
    solver's copy with no-data marked, and its abundances as the plug-in
    returns them, as kapy lays them out and as sent back."""
    return bands * (itemsize + 8) + 3 * 8 * p


def denoise_pixel_bytes(bands: int) -> int:
    """Bytes a denoising task uses per pixel of its tile (overlap included):
    the plug-in's patch groups and their low-rank factors (about 6 KB a
    pixel whatever the bands, measured at 256 x 256), the tile in, its
    projection and the tile out."""
    return 6144 + 16 * bands


def segment_pixel_bytes(bands: int, itemsize: int) -> int:
    """Bytes a superpixel task uses per pixel of its tile: the tile as read,
    the plug-in's band ratios (about 5 bytes a band) and the labels."""
    return bands * (itemsize + 5) + 32


def chunk_rows(rows: int, row_bytes: int, workers: Sequence[Worker], given: int | None = None) -> int:
    """Rows per chunk of whole rows: ``given`` when given, else as many as
    fit a task's budget, with at least 3 chunks per worker thread."""
    if given is not None:
        return min(given, rows)
    threads = sum(w.threads for w in workers)
    count = chunk_count(rows, threads, max(1, task_budget(workers) // max(1, row_bytes)))
    return math.ceil(rows / count)


def tile_side(rows: int, cols: int, pixel_bytes: int, overlap: int, workers: Sequence[Worker],
              given: int | None = None) -> int:
    """The side of square spatial tiles: ``given`` when given, else the
    largest whose tile with its overlap on every side fits a task's budget,
    with at least 3 tiles per worker thread; never below 2 x overlap, the
    least that blends."""
    if given is not None:
        return given
    fits = int(math.sqrt(task_budget(workers) / max(1, pixel_bytes))) - 2 * overlap
    threads = sum(w.threads for w in workers)
    # The most tiles as large as a count of 3 per thread allows.
    spread = int(math.sqrt(rows * cols / (3 * max(1, threads))))
    return max(2 * overlap, min(fits, spread, max(rows, cols)))


def even_chunks(length: int, side: int) -> tuple[int, ...]:
    """``length`` cut into as many near-equal pieces as pieces of ``side``
    need, so that the last is not a sliver (a tile narrower than twice its
    overlap cannot blend)."""
    count = max(1, math.ceil(length / max(1, side)))
    base, extra = divmod(length, count)
    return (base + 1,) * extra + (base,) * (count - extra)
