"""Lazy, chunked work on Dask arrays for the kapy functions.

Each function here takes a Dask array, checks what can be checked without
reading it, and returns a lazy result whose blocks are computed by the
numpy functions of kapy, so every worker loads the plug-ins through the
normal search path (or the ``plugin_dir`` given) and nothing but Dask
schedules the work. Checks of the values themselves (finite, positive) run
when a block is computed.

Dask itself is imported only inside the functions that build a lazy result,
so numpy input never pays for it.
"""

from __future__ import annotations

import functools
import math
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check

if TYPE_CHECKING:
    import dask.array
    import distributed

    from .io import Image

# One tile's place along one axis: its own [start, stop), the [begin, end)
# it reads with its overlap, and whether it is the first and the last tile.
_Layout = tuple[int, int, tuple[int, int], bool, bool]


def is_dask(value: Any) -> bool:
    """Whether ``value`` is a Dask array (without importing Dask for numpy input)."""
    return type(value).__module__.startswith("dask.") and hasattr(value, "dask") and hasattr(value, "chunks")


def _numeric_dtype(fn: str, name: str, arr: "dask.array.Array") -> None:
    """Refuse a dtype no kapy function takes, before any block is read."""
    check.real_numeric(fn, name, np.empty(0, dtype=arr.dtype))


def _band_chunks_merged(arr: "dask.array.Array", band_axis: int) -> "dask.array.Array":
    """The array with its band axis in one chunk: blocks hold whole spectra."""
    if len(arr.chunks[band_axis]) == 1:
        return arr
    return arr.rechunk({band_axis: -1})


def _masked_as_nan(fn: str, name: str, data: "dask.array.Array", mask: ArrayLike | None,
                   band_axis: int) -> "dask.array.Array":
    """A Dask ``data`` (the argument ``name``) whose pixels outside ``mask``
    are NaN: pixels with a NaN count as having no data in every kapy
    function, so the blocks need no mask of their own. The mask is refused
    as the numpy path refuses it, from its dtype and shape alone."""
    import dask.array as da

    from . import masking

    if mask is None:
        return data
    mask = da.asarray(mask)
    masking.check_mask(fn, name, mask, data.shape, band_axis)
    dtype = data.dtype if data.dtype.kind == "f" else np.dtype(np.float64)
    return da.where(da.expand_dims(mask, band_axis), data.astype(dtype), dtype.type(np.nan))


# ---------------------------------------------------------------- unmixing

def _unmix_block(method: str, endmembers: ArrayLike, kwargs: dict, p: int, band_axis: int,
                 block: np.ndarray) -> np.ndarray:
    """One block of pixels unmixed in memory; a block without any data comes
    back as NaN rather than failing the whole computation."""
    from . import masking, unmix

    try:
        return getattr(unmix, method)(endmembers, block, **kwargs)
    except masking.NoDataError:
        shape = list(block.shape)
        shape[band_axis] = p
        return np.full(shape, np.nan)


def unmix(method: str, endmembers: ArrayLike, pixels: "dask.array.Array", name: str, mask: ArrayLike | None,
          kwargs: dict) -> "dask.array.Array":
    """fcls or ncls over a Dask array of pixels, block by block over the pixel
    axes.

    Pixels are solved independently, so the result is the one-shot result
    bit for bit whatever the chunks.

    Parameters
    ----------
    method : {'fcls', 'ncls'}
        The function of ``kapy.unmix`` that solves each block.
    endmembers : (bands, p) array_like
        The endmember matrix, sent with every block.
    pixels : dask.array.Array
        A spectrum (bands), a pixel matrix bands x N or a cube
        rows x cols x bands; its band axis is merged into one chunk.
    name : str
        The pixels' argument name, for the messages.
    mask : array_like of bool, optional
        True where a pixel holds data; the others become NaN before the
        blocks are solved.
    kwargs : dict
        The other keyword arguments of ``method``.

    Returns
    -------
    dask.array.Array
        Float64 abundances in the pixels' layout, the band axis replaced by
        p endmembers; NaN at pixels without data and in blocks that hold
        none.

    Raises
    ------
    TypeError
        A dtype no solver takes, or a mask that is not boolean.
    ValueError
        A wrong number of dimensions, band counts that disagree, or a mask
        of another shape than the pixels. The values themselves are checked
        when a block is computed.
    """
    fn = method
    _numeric_dtype(fn, name, pixels)
    check.ndim(fn, name, pixels, (1, 2, 3),
               "a spectrum (bands), a pixel matrix bands x N or a cube rows x cols x bands")
    band_axis = 0 if pixels.ndim < 3 else 2
    bands, p = np.shape(endmembers)
    if pixels.shape[band_axis] != bands:
        raise ValueError(f"{fn}: {name} has shape {pixels.shape}, its band axis {band_axis} has "
                         f"{pixels.shape[band_axis]} bands, but endmembers have {bands} bands (rows)")
    pixels = _band_chunks_merged(_masked_as_nan(fn, name, pixels, mask, band_axis), band_axis)
    chunks = list(pixels.chunks)
    chunks[band_axis] = (p,)
    block = functools.partial(_unmix_block, method, endmembers, kwargs, p, band_axis)
    return pixels.map_blocks(block, chunks=tuple(chunks), dtype=np.float64)


# ---------------------------------------------------------------- denoising

def _ramp(layout: _Layout, overlap: int, at: Sequence[int]) -> np.ndarray:
    """Blending weights of one tile along one axis at the positions ``at``.

    Over the 2·overlap pixels around an edge between two tiles the weight of
    one falls linearly from 1 to 0 while the other's rises, so the weights of
    all tiles sum to one everywhere, and a tile's least reliable pixels (at
    its outer edge, where its search windows are cut) weigh least."""
    start, stop, _, first, last = layout
    x = np.asarray(at, dtype=np.float64) + 0.5
    w = np.ones(x.size)
    if not first:
        w = np.minimum(w, (x - (start - overlap)) / (2 * overlap))
    if not last:
        w = np.minimum(w, ((stop + overlap) - x) / (2 * overlap))
    return np.clip(w, 0.0, 1.0)


def _axis_layout(chunk_sizes: Sequence[int], overlap: int) -> list[_Layout]:
    """Per tile along one axis: its own [start, stop), the [begin, end) it
    reads with its overlap, and whether it is the first or the last."""
    edges = np.concatenate([[0], np.cumsum(chunk_sizes)]).astype(int)
    count = len(chunk_sizes)
    layout = []
    for t in range(count):
        start, stop = int(edges[t]), int(edges[t + 1])
        extent = (start - (overlap if t > 0 else 0), stop + (overlap if t < count - 1 else 0))
        layout.append((start, stop, extent, t == 0, t == count - 1))
    return layout


def _denoise_tile(kwargs: dict, tile: np.ndarray) -> np.ndarray:
    """One tile, with its overlap, denoised in memory."""
    from .denoise import denoise_ngmeet

    return denoise_ngmeet(tile, **kwargs)


def _blend(shape: tuple[int, int, int], dtype: np.dtype | type, overlap: int, nodata: float | None,
           pieces: Sequence[tuple], *tiles: np.ndarray) -> np.ndarray:
    """One output block: the sum of the tiles that reach it, each weighted
    by its blending ramps. A pixel without data (NaN or the nodata value in
    the tile that owns it) is copied from that tile, not blended."""
    out = np.zeros(shape, dtype=np.float64)
    own = None
    for (dst, src, rows, cols, is_own), tile in zip(pieces, tiles):
        part = tile[src]
        weight = np.multiply.outer(_ramp(rows, overlap, range(rows[2][0] + src[0].start, rows[2][0] + src[0].stop)),
                                   _ramp(cols, overlap, range(cols[2][0] + src[1].start, cols[2][0] + src[1].stop)))
        out[dst] += part * weight[:, :, None]
        if is_own:
            own = part
    out = out.astype(dtype)
    marked = np.isnan(own) if nodata is None else np.isnan(own) | (own == nodata)
    return np.where(marked, own, out)


def _check_chunks(fn: str, chunks: Sequence[int], overlap: int, axis_name: str) -> None:
    """Refuse chunks too small for the blending ramps of their two edges."""
    if len(chunks) > 1 and min(chunks) < 2 * overlap:
        raise ValueError(f"{fn}: cube chunks along {axis_name} must be at least 2 x overlap = {2 * overlap} "
                         f"pixels for the tiles to blend, got a chunk of {min(chunks)}; rechunk the cube "
                         f"(cube.rechunk) to larger spatial chunks or lower overlap")


def denoise(cube: "dask.array.Array", overlap: int | None, mask: ArrayLike | None,
            kwargs: dict) -> "dask.array.Array":
    """denoise_ngmeet tile by tile over the spatial chunks of a Dask cube.

    See the notes of ``kapy.denoise_ngmeet`` for how the tiles overlap and
    blend, and what differs from one call on the whole cube.

    Parameters
    ----------
    cube : dask.array.Array
        Rows x cols x bands; the band axis is merged into one chunk.
    overlap : int or None
        Pixels each tile reads past its chunk on every side, at least
        search_radius + patch_size (the default, for None).
    mask : array_like of bool, optional
        Rows x cols, True where a pixel holds data; the others become NaN.
    kwargs : dict
        The other keyword arguments of ``denoise_ngmeet`` (all of them,
        ``sigma`` and ``bands`` included).

    Returns
    -------
    dask.array.Array
        The denoised cube in the chunks of ``cube`` (its band axis in one),
        float32 for a float32 cube, else float64.

    Raises
    ------
    TypeError, ValueError
        A bad argument, ``overlap`` below the parameters' reach, or chunks
        smaller than 2 x overlap along rows or cols. With ``sigma`` None
        the middle chunk is computed here to estimate the levels, so its
        values are checked now; other parameter limits that depend on a
        tile's shape are refused when that tile is computed.
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    from . import denoise as one_shot
    from . import masking

    fn = "denoise_ngmeet"
    _numeric_dtype(fn, "cube", cube)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    # A pixel's estimate draws on patches whose far corner lies up to
    # search_radius + patch_size pixels away; a tile needs that much context.
    reach = check.integer(fn, "search_radius", kwargs["search_radius"], 1) + \
        check.integer(fn, "patch_size", kwargs["patch_size"], 1)
    overlap = reach if overlap is None else check.integer(fn, "overlap", overlap, 1)
    if overlap < reach:
        raise ValueError(f"{fn}: overlap must be at least search_radius + patch_size = {reach} pixels, "
                         f"got {overlap}")
    cube = _band_chunks_merged(_masked_as_nan(fn, "cube", cube, mask, 2), 2)
    for axis, axis_name in ((0, "rows"), (1, "cols")):
        _check_chunks(fn, cube.chunks[axis], overlap, axis_name)
    rows = _axis_layout(cube.chunks[0], overlap)
    cols = _axis_layout(cube.chunks[1], overlap)
    band_index = masking.band_indices(fn, kwargs["bands"], cube.shape[2])
    bands_used = cube.shape[2] if band_index is None else band_index.size
    params = {k: kwargs[k] for k in ("patch_size", "search_radius", "grid_step", "iteration_count",
                                     "subspace_dim", "group_size", "wnnm_constant", "noise_scale")}
    # The limits that depend on the tile's shape are the plug-in's: a tile
    # that breaks one is refused, in kapy's terms, when it is computed.
    one_shot._parameters(fn, bands_used, **params)
    if kwargs["sigma"] is None:
        # One set of levels for every tile, from the middle chunk, so that
        # the tiles do not each settle on slightly different levels.
        middle = cube.blocks[len(rows) // 2, len(cols) // 2].compute()
        kwargs = dict(kwargs, sigma=one_shot.sample_levels(fn, middle, band_index, kwargs["nodata"]))

    dtype = np.float32 if cube.dtype == np.float32 else np.float64
    depth = {0: overlap if len(rows) > 1 else 0, 1: overlap if len(cols) > 1 else 0, 2: 0}
    extended = da.overlap.overlap(cube, depth=depth, boundary="none")
    tiles = extended.map_blocks(functools.partial(_denoise_tile, kwargs), dtype=dtype)

    name = "denoise-blend-" + tokenize(tiles, overlap)
    graph = {}
    for i, (r0, r1, _, _, _) in enumerate(rows):
        for j, (c0, c1, _, _, _) in enumerate(cols):
            keys, pieces = [], []
            for ti in range(max(0, i - 1), min(len(rows), i + 2)):
                for tj in range(max(0, j - 1), min(len(cols), j + 2)):
                    (er0, er1), (ec0, ec1) = rows[ti][2], cols[tj][2]
                    lo_r, hi_r, lo_c, hi_c = max(r0, er0), min(r1, er1), max(c0, ec0), min(c1, ec1)
                    if lo_r >= hi_r or lo_c >= hi_c:
                        continue
                    keys.append((tiles.name, ti, tj, 0))
                    pieces.append(((slice(lo_r - r0, hi_r - r0), slice(lo_c - c0, hi_c - c0)),
                                   (slice(lo_r - er0, hi_r - er0), slice(lo_c - ec0, hi_c - ec0)),
                                   rows[ti], cols[tj], (ti, tj) == (i, j)))
            task = functools.partial(_blend, (r1 - r0, c1 - c0, cube.shape[2]), dtype, overlap, kwargs["nodata"],
                                     pieces)
            graph[(name, i, j, 0)] = (task, *keys)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=[tiles])
    return da.Array(layers, name, chunks=cube.chunks, dtype=dtype)


# ---------------------------------------------------------------- superpixels

def _segment_tile(n_segments: int, area: int, kwargs: dict, cube: np.ndarray,
                  guide: np.ndarray | None = None) -> np.ndarray:
    """One tile's labels from 1 (0 where no data), with the tile's share of
    ``n_segments`` by its part of the scene's ``area``; a tile without any
    data is all 0."""
    from . import masking
    from .segment import superpixels

    pixels = cube.shape[0] * cube.shape[1]
    share = min(pixels, max(1, round(n_segments * pixels / area)))
    try:
        labels, _ = superpixels(cube, share, guide=guide, **kwargs)
    except masking.NoDataError:
        labels = np.zeros(cube.shape[:2], dtype=np.int64)
    return labels


def _tile_count(labels: np.ndarray) -> np.ndarray:
    """A tile's superpixel count, as a 1 x 1 block."""
    return np.array([[labels.max()]], dtype=np.int64)


def _shift(labels: np.ndarray, offset: np.ndarray) -> np.ndarray:
    """A tile's labels moved past the tiles before it; 0 stays 0."""
    return np.where(labels > 0, labels + offset[0, 0], 0)


def _grid_chunks(chunks: Sequence[int], step: int) -> tuple[int, ...]:
    """Chunk sizes rounded to whole seed-grid steps (the last takes the rest)."""
    total = sum(chunks)
    size = max(step, int(round(max(chunks) / step)) * step)
    if size >= total:
        return (total,)
    sizes = [size] * (total // size)
    rest = total - sum(sizes)
    if rest:
        if rest < step:
            sizes[-1] += rest
        else:
            sizes.append(rest)
    return tuple(sizes)


def superpixels(cube: "dask.array.Array", n_segments: int, guide: ArrayLike | None, mask: ArrayLike | None,
                kwargs: dict) -> tuple["dask.array.Array", "dask.array.Array"]:
    """Superpixels tile by tile: each spatial tile is segmented on its own,
    with its share of ``n_segments``, and its labels are offset by the counts
    of the tiles before it (in row-major tile order), so labels run from 1 to
    the total count across the scene (0 where no data).

    Parameters
    ----------
    cube : dask.array.Array
        Rows x cols x bands; rechunked into the tiles described below, the
        band axis in one chunk.
    n_segments : int
        Requested superpixels for the whole scene, 1 .. rows·cols.
    guide : (rows, cols) array_like, optional
        As for ``kapy.superpixels``; chunked like the tiles.
    mask : array_like of bool, optional
        Rows x cols, True where a pixel holds data; the others become NaN.
    kwargs : dict
        The other keyword arguments of ``superpixels``.

    Returns
    -------
    labels : dask.array.Array
        Rows x cols int64 labels from 1 to count, 0 where no data.
    count : dask.array.Array
        The total count, a lazy int64 scalar.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named as ``superpixels`` names it; the values are
        checked when a tile is computed.

    Seams: the tiles are cut at whole multiples of the seed-grid step
    (√(rows·cols / n_segments)), which is where the grid of initial seeds puts
    the borders between neighbouring superpixels anyway; compact superpixels
    then end at the seam instead of straddling it, no pixel is segmented twice
    and no superpixel has to be merged across tiles. The cost is that borders
    along a seam are straight rather than following the image."""
    import dask.array as da

    fn = "superpixels"
    _numeric_dtype(fn, "cube", cube)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    rows, cols, _ = cube.shape
    n_segments = check.integer(fn, "n_segments", n_segments, 1, rows * cols)
    step = max(1, int(math.sqrt(rows * cols / n_segments)))
    spatial = (_grid_chunks(cube.chunks[0], step), _grid_chunks(cube.chunks[1], step))
    cube = _masked_as_nan(fn, "cube", cube, mask, 2).rechunk(spatial + (-1,))
    segment = functools.partial(_segment_tile, n_segments, rows * cols, kwargs)
    if guide is None:
        raw = cube.map_blocks(segment, drop_axis=2, dtype=np.int64)
    else:
        guide = da.asarray(guide)
        check.ndim(fn, "guide", guide, (2,), "a 2-D array rows x cols")
        if guide.shape != (rows, cols):
            raise ValueError(f"{fn}: guide has shape {guide.shape} but the cube's rows x cols are {(rows, cols)}")
        raw = da.blockwise(segment, "ij", cube, "ijk", guide.rechunk(spatial), "ij", concatenate=True,
                           dtype=np.int64)
    counts = raw.map_blocks(_tile_count, chunks=((1,) * len(spatial[0]), (1,) * len(spatial[1])), dtype=np.int64)
    flat = counts.ravel()
    offsets = (da.cumsum(flat) - flat).reshape(counts.shape).rechunk(1)
    labels = da.map_blocks(_shift, raw, offsets, chunks=raw.chunks, dtype=np.int64)
    return labels, flat.sum()


# ---------------------------------------------------------------- files

def read_lazy(path: str | os.PathLike, chunk_rows: int = 512, *,
              variable: str | None = None) -> "dask.array.Array":
    """Read a scene file lazily, as a Dask array.

    Only the path travels with the tasks: whichever worker computes a chunk
    opens the file, reads that chunk's rows and nothing else, and closes it
    again (so a cluster's workers need the file at the same path), so a
    scene larger than memory is read with a chunk's memory. Here, only the
    file's header is read. ENVI files are read by plain reads of the
    chunk's rows, .npy files through their mapping, whose pages are let go
    after each chunk; a GeoTIFF or other raster by a windowed read of the
    chunk's rows; a version 7.3 .mat file (HDF5) by a selection of those
    rows.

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
    return read_lazy_image(path, chunk_rows, variable=variable).data


def read_lazy_image(path: str | os.PathLike, chunk_rows: int = 512, *,
                    variable: str | None = None) -> "Image":
    """Read a scene file lazily as an ``Image`` over a Dask array: its
    metadata from the file's header (``kapy.io.read_header``), its pixels
    ``read_lazy``'s, so that a band selection stays lazy too.

    Parameters
    ----------
    path, chunk_rows, variable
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

    from .io.files import read_rows, scene_source

    chunk_rows = check.integer("read_lazy", "chunk_rows", chunk_rows, 1)
    header, whole = scene_source(path, variable=variable)
    if whole is not None:
        whole = np.ascontiguousarray(whole, dtype=whole.dtype.newbyteorder("="))
        return header.image(da.from_array(whole.reshape(header.shape), chunks=(chunk_rows, -1, -1)))
    absolute = os.path.abspath(os.fspath(path))
    rows, cols, bands = header.shape
    dtype = header.dtype.newbyteorder("=")
    read = delayed(read_rows, pure=True)
    parts = [da.from_delayed(read(absolute, start, min(rows, start + chunk_rows), variable=variable),
                             shape=(min(rows, start + chunk_rows) - start, cols, bands), dtype=dtype)
             for start in range(0, rows, chunk_rows)]
    return header.image(da.concatenate(parts, axis=0))


# ---------------------------------------------------------------- clusters

# Seconds to wait for a scheduler before calling it unreachable.
CONNECT_TIMEOUT = 10


def connect(scheduler: str, timeout: float | None = None) -> "distributed.Client":
    """Connect to a Dask scheduler; its client becomes the default for
    computing kapy's lazy results.

    Parameters
    ----------
    scheduler : str
        The scheduler's address, for example "tcp://host:8786".
    timeout : float, optional
        Seconds to wait for it; by default ``CONNECT_TIMEOUT``.

    Returns
    -------
    distributed.Client
        The client; close it (or use it as a context) when done.

    Raises
    ------
    TypeError
        ``scheduler`` is not a non-empty string.
    ValueError
        The scheduler cannot be reached within ``timeout`` seconds; the
        message names the address.
    """
    if not isinstance(scheduler, str) or not scheduler:
        raise TypeError(f"connect: scheduler must be an address such as 'tcp://host:8786', got {scheduler!r}")
    from distributed import Client

    timeout = CONNECT_TIMEOUT if timeout is None else timeout
    try:
        return Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError) as error:
        raise ValueError(f"connect: scheduler {scheduler} cannot be reached within {timeout} s ({error})") from None
