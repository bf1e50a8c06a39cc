"""Denoising: non-local low-rank denoising of a cube in a growing spectral subspace.

Cubes are rows x cols x bands. A wrong argument raises TypeError or ValueError
naming the function, the argument, what was seen and what was expected: its
type and kapy's own rules are checked before the plug-in is loaded, the
limits of the method's parameters by the plug-in itself before it starts.

Each function takes ``plugin_dir``: the folder to load its plug-in from
(for example an installed copy); by default the runtime's search path decides.
"""

from __future__ import annotations

import math
import numbers
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _dispatch
from . import _image
from . import _notes
from . import _plugins
from . import _progress
from . import _renamed
from . import _tiling
from . import _xarray
from . import masking
from . import noise

__all__ = ["denoise_ngmeet", "default_wnnm_constant"]


def default_wnnm_constant(bands: int) -> float:
    """The singular-value weight constant that suits a cube of ``bands`` bands.

    Parameters
    ----------
    bands : int
        The number of bands denoised.

    Returns
    -------
    float
        8·√2, or 5·√2 for cubes of at most 100 bands, whose groups have
        fewer singular values to spread the noise over.
    """
    return (5.0 if bands <= 100 else 8.0) * math.sqrt(2.0)


# Per-band levels further apart than this factor are whitened (see whiten=
# below). On the real scenes we measured, whitening gains under 0.5 dB below
# this spread and 1 to 2.3 dB from 1.5 to 2, while estimates of equal added
# levels spread by 1.03 to 1.2 (a real scene's own noise differs a little
# from band to band), which stays below it.
WHITEN_SPREAD = 1.5
# Estimated levels are kept at least this share of the largest one, so that
# a band without noise (a constant band) cannot be divided by zero.
_LEVEL_FLOOR = 1e-3


@_renamed.renamed(iteration_count="n_iterations")
@_image.accepts_image("cube", "cube")
@_xarray.accepts_data_array("cube", "cube")
@_dispatch.accepts_lazy("cube", "cube")
def denoise_ngmeet(cube: ArrayLike, sigma: float | ArrayLike | None = None, *, mask: ArrayLike | None = None,
                   nodata: float | None = None, bands: Sequence[int] | ArrayLike | None = None,
                   whiten: bool | None = None, return_sigma: bool = False, patch_size: int = 5,
                   search_radius: int = 20, grid_step: int = 4, n_iterations: int | None = None,
                   subspace_dim: int | None = None,
                   group_size: int = 60, wnnm_constant: float | None = None, noise_scale: float = 0.56,
                   overlap: int | None = None, tile_size: int | None = 256, threads: int | None = None,
                   progress: bool | Callable[[int, int], None] = False,
                   plugin_dir: str | os.PathLike | None = None) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
    """Remove Gaussian noise from a hyperspectral cube (non-local low-rank
    denoising in a spectral subspace that grows over the iterations).

    Parameters
    ----------
    cube : (rows, cols, bands) array_like or Image
        Rows x cols x bands. float32 and integer data (whose steps lie far
        above float32's rounding) run in single precision and give float32,
        float64 runs in double and gives float64. A Fortran-ordered cube
        is read in place; a C-ordered one is copied once into the
        plug-in's column-major layout. An ``Image`` (``kapy.read_image``,
        in the scene's units) gives an Image with its metadata, its pixels
        without data holding its no-data value (see ``kapy._image``).
    sigma : float or (bands,) array_like, optional
        Standard deviation of the noise in the scene's units (those of
        ``cube``, after a file's scale factor), > 0: one level, or one per
        band (entries of dropped bands are ignored). By default the
        levels are estimated from the cube (``estimate_noise``).
    mask : (rows, cols) array_like of bool, optional
        Rows x cols booleans, True where the pixel holds data. Pixels
        without data take the spectrum of the nearest pixel with data
        while the cube is denoised, and come back as NaN (or ``nodata``).
        Without a mask, pixels with a NaN count as having no data.
    nodata : float, optional
        A value that marks a pixel without data when every band used
        holds it (for example -9999), or None; such pixels come back
        holding it.
    bands : sequence of int or array_like of bool, optional
        The bands to denoise, as indices or a boolean band mask (a
        file's bad-band list); the others come back as NaN.
    whiten : bool, optional
        Divide every band by its noise level, denoise at level 1 and
        scale back, since the method assumes one level for all bands.
        None does so when the levels differ by more than
        ``WHITEN_SPREAD``; otherwise one level, the root mean square of
        the levels, is used for all bands.
    return_sigma : bool, optional
        Also return the level assumed for each band.
    patch_size : int, optional
        Side of the square spatial patches in pixels, 1 .. min(rows, cols).
    search_radius : int, optional
        Half-width of the window searched for similar patches,
        in patch positions, >= 1.
    grid_step : int, optional
        Spacing of the grid of key patches in pixels, >= 1; larger is
        faster.
    n_iterations : int, optional
        Outer iterations, >= 0; 0 returns the cube as it is. Iteration i
        uses a subspace of ``subspace_dim`` + i·(i+1) dimensions (4, 6,
        10, 16, 24 with 5 iterations from 4), which must not exceed
        min(bands, rows·cols). By default 5, or as many as the bands
        allow (3 for 12 bands), with a note (``kapy._notes``).
    subspace_dim : int, optional
        Spectral subspace dimension of the first iteration, >= 1; by
        default 4, or min(bands, rows·cols) when that is smaller.
    group_size : int, optional
        Similar patches per group plus 10; the even iterations
        regroup with 10 patches fewer each time, so it must exceed
        10 x the number of regroupings, and group_size - 10 must not exceed
        the candidates of the smallest search window.
    wnnm_constant : float, optional
        Constant of the singular-value weights, > 0; by default 5·√2 for
        up to 100 bands, else 8·√2 (``default_wnnm_constant``).
    noise_scale : float, optional
        Factor on the re-estimated noise level of each patch, > 0.
    overlap : int, optional
        The pixels each tile reads past its own on every side,
        >= search_radius + patch_size (the default).
    tile_size : int or None, optional
        A cube in memory is denoised in tiles of at least this many
        pixels a side, and at least 2 x overlap (as many as fit, sharing
        the rest), overlapping and blended as a Dask cube's chunks are
        (see the notes); a cube of less than two tiles along both axes,
        or None, is denoised in one call. Ignored for a Dask cube, whose
        chunks are its tiles.
    threads : int, optional
        Cap on the worker threads, or None for all cores.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total)
        counting groups of patches, or tiles when the cube is denoised in
        tiles (see ``kapy._progress``); Ctrl-C stops the call in any case.
    plugin_dir : str or path-like, optional
        Folder holding ``ngmeet_denoise.so``, or None.

    Returns
    -------
    ndarray or Image, or (ndarray or Image, ndarray) with return_sigma
        The denoised cube, the shape of ``cube``, float32 or float64 as
        above (an Image for an Image); with
        ``return_sigma``, (cube, levels): levels the float64 noise level the
        call assumed for each band, NaN for dropped bands.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what
        was expected; a parameter outside the plug-in's limits is refused by
        the plug-in, under the same name.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.

    Notes
    -----
    A large cube is denoised in tiles, by default (``tile_size``) in memory
    and always for a Dask cube (or a DataArray over one), one tile per
    spatial chunk with the band axis merged into one chunk: each tile is
    its part of the cube plus ``overlap`` pixels of its neighbours, denoised
    on its own, and across the 2·overlap pixels around an edge between two
    tiles their results are blended with linear weights that sum to one.
    Tiles must be at least 2·overlap pixels along rows and cols. A cube in
    memory gives the bits of a Dask cube chunked into the same tiles, with
    the same sigma.

    Tiles come out better than one call on the whole cube, and the more so
    the larger and more varied the scene: the first iteration's spectral
    subspace (``subspace_dim`` dimensions) is fitted to all the pixels it is
    given, and a scene holding more independent spectra than that loses the
    rest for good, while a tile holds fewer. On ``make_scene`` at sigma
    0.026, 512 x 512 x 100 pixels (5 endmembers), one call gives 43.3 dB in
    double and in single precision alike, tiles of 256 54.4 dB; one call
    with ``subspace_dim=5``, the scene's rank, 57.8 dB, but 47.0 dB with 8
    (see ``bench/ngmeet/bench_one_call_vs_tiles.py``). The error along tile
    edges is no larger than inside the tiles
    (``bench/dask/bench_tiled_denoise.py``). With sigma=None the levels are
    estimated once: on the whole cube in memory, on the middle chunk of a
    Dask cube. A parameter outside the plug-in's limits for a tile's shape
    is refused when that tile is denoised (for a Dask cube, computed).
    """
    fn = "denoise_ngmeet"
    _progress.check(fn, progress)
    params = dict(patch_size=patch_size, search_radius=search_radius, grid_step=grid_step,
                  n_iterations=n_iterations, subspace_dim=subspace_dim, group_size=group_size,
                  wnnm_constant=wnnm_constant, noise_scale=noise_scale)
    layout = _tile_layout(fn, cube, tile_size, overlap, search_radius, patch_size)
    if layout is not None:
        _, rows, cols = layout
        _notes.note(f"{fn}: the {np.shape(cube)[0]} x {np.shape(cube)[1]} cube denoised in {len(rows)} x {len(cols)} "
                    f"tiles of about {tile_size} pixels, blended across their edges; tile_size=None denoises it "
                    f"in one call")
        return _in_tiles(fn, cube, layout, sigma, params, mask=mask, nodata=nodata, bands=bands, whiten=whiten,
                         return_sigma=return_sigma, threads=threads, progress=progress, plugin_dir=plugin_dir)
    prepared = prepare(fn, cube, sigma, mask=mask, nodata=nodata, bands=bands, whiten=whiten,
                       patch_size=patch_size, search_radius=search_radius, grid_step=grid_step,
                       n_iterations=n_iterations, subspace_dim=subspace_dim, group_size=group_size,
                       wnnm_constant=wnnm_constant, noise_scale=noise_scale)
    params = prepared.params
    plugin = _plugins.load("ngmeet_denoise", plugin_dir)
    with _plugins.thread_cap(threads, fn), _plugins.refusals_in_callers_terms(fn, "ngmeet_denoise", _PLUGIN_NAMES), \
            _progress.reporting(fn, progress, "denoise", unit="group") as report:
        (out,) = plugin(prepared.work, params["patch_size"], params["search_radius"], params["grid_step"],
                        params["n_iterations"], params["subspace_dim"], params["group_size"],
                        prepared.call_sigma, params["wnnm_constant"], params["noise_scale"], nout=1,
                        progress=report.call)
    if prepared.whiten:
        out = (out * prepared.levels).astype(out.dtype)
    if prepared.valid is not None:
        out[~prepared.valid] = np.nan if nodata is None else nodata
    out = masking.put_bands(out, prepared.band_index, prepared.band_count)
    if return_sigma:
        return out, masking.put_bands(prepared.assumed_levels, prepared.band_index, prepared.band_count)
    return out


def result_dtype(dtype: np.dtype) -> type:
    """The precision a cube of ``dtype`` is denoised in: float64 only for
    float64 input; float32 for float32 and for integers, whose steps of one
    unit lie far above float32's rounding at any value they hold."""
    return np.float64 if np.dtype(dtype) == np.float64 else np.float32


@dataclass(frozen=True)
class Prepared:
    """What a denoising call takes from its arguments before the plug-in
    runs, for the whole cube or (lazily) for every tile alike."""

    band_index: np.ndarray | None    # the bands used, None for all
    band_count: int                  # the bands of the cube given
    params: dict                     # the plug-in's parameters, checked
    work: np.ndarray | None          # the bands used, ready for the plug-in; None for a Dask cube
    valid: np.ndarray | None         # the pixels with data, None for all (and for a Dask cube)
    levels: np.ndarray | None        # the noise level of each band used, None while unknown
    whiten: bool | None              # whether ``work`` is divided by ``levels``; None while unknown

    @property
    def call_sigma(self) -> float:
        """The one level the plug-in is called with."""
        if self.whiten:
            return 1.0
        uniform = np.all(self.levels == self.levels[0])
        return float(self.levels[0] if uniform else np.sqrt(np.mean(self.levels * self.levels)))

    @property
    def assumed_levels(self) -> np.ndarray:
        """The level the call assumes for each band used."""
        return self.levels if self.whiten else np.full(self.levels.size, self.call_sigma)


def _tile_layout(fn, cube, tile_size, overlap, search_radius, patch_size):
    """The tiles of a cube in memory as (overlap, row layouts, column
    layouts), or None for one call on the whole cube."""
    if tile_size is None or _dispatch.is_dask(cube):
        return None
    tile_size = check.integer(fn, "tile_size", tile_size, 1)
    shape = np.shape(cube)
    if len(shape) != 3 or not all(isinstance(v, numbers.Integral) and v >= 1 for v in (search_radius, patch_size)):
        return None  # refused by the one call: kapy's rules first, then the plug-in's limits in its words
    overlap = _tiling.checked_overlap(fn, search_radius, patch_size, overlap)
    # Tiles narrower than 2 x overlap would leave no room for the blending ramps.
    rows, cols = (_tiling.even_chunks(n, max(tile_size, 2 * overlap)) for n in shape[:2])
    if len(rows) == 1 and len(cols) == 1:
        return None
    return overlap, _tiling.axis_layout(rows, overlap), _tiling.axis_layout(cols, overlap)


def _in_tiles(fn, cube, layout, sigma, params, *, mask, nodata, bands, whiten, return_sigma, threads, progress,
              plugin_dir):
    """``denoise_ngmeet`` of a cube in memory, tile by tile as a Dask cube
    in the same chunks is: every tile one call (the levels found once, on
    the whole cube), the results blended by the same rule."""
    overlap, rows, cols = layout
    levels = prepare(fn, cube, sigma, mask=mask, nodata=nodata, bands=bands, whiten=whiten, levels_only=True,
                     **params)
    cube = np.asarray(cube)
    if mask is not None:
        mask = np.asarray(mask)
    tile_sigma = sigma if sigma is not None else masking.put_bands(levels.levels, levels.band_index,
                                                                   levels.band_count)
    dtype = result_dtype(cube.dtype)
    out = np.empty(cube.shape, dtype=dtype)
    tiles = {}

    def blend_row(i):
        r0, r1 = rows[i][:2]
        for j, (c0, c1, _, _, _) in enumerate(cols):
            reaching, pieces = _tiling.block_pieces(rows, cols, i, j)
            out[r0:r1, c0:c1] = _tiling.blend((r1 - r0, c1 - c0, cube.shape[2]), dtype, overlap, nodata, pieces,
                                              *(tiles[key] for key in reaching))

    count = len(rows) * len(cols)
    with _progress.reporting(fn, progress, "denoise", unit="tile", total=count) as report:
        # A row of output blocks is blended once the tiles below it are
        # done, and the tiles above it are dropped: three rows of tiles are
        # held at a time, not the whole cube's.
        for ti, (_, _, (r0, r1), _, _) in enumerate(rows):
            for tj, (_, _, (c0, c1), _, _) in enumerate(cols):
                tiles[ti, tj] = denoise_ngmeet(cube[r0:r1, c0:c1], tile_sigma,
                                               mask=None if mask is None else mask[r0:r1, c0:c1], nodata=nodata,
                                               bands=bands, whiten=whiten, overlap=overlap, tile_size=None,
                                               threads=threads, plugin_dir=plugin_dir, **params)
                report.show(ti * len(cols) + tj + 1, count)
            if ti >= 1:
                blend_row(ti - 1)
                for tj in range(len(cols)):
                    tiles.pop((ti - 2, tj), None)
        blend_row(len(rows) - 1)
    if return_sigma:
        return out, masking.put_bands(levels.assumed_levels, levels.band_index, levels.band_count)
    return out


def prepare(fn, cube, sigma, *, mask, nodata, bands, whiten, levels_only=False, **params) -> Prepared:
    """The checks and the preparation ``denoise_ngmeet`` makes before its
    plug-in runs: the bands used, the pixels with data (the others filled
    from the nearest), the noise levels (given or estimated) and whether to
    whiten; raises naming ``fn`` and the argument.

    For a Dask cube only what needs no pixel is done (dtype, shape, bands,
    the levels given, the parameters); ``work``, ``valid`` stay None and so
    do ``levels`` and ``whiten`` when they would need the pixels. With
    ``levels_only`` the levels and ``whiten`` are found but the cube is not
    made ready for the plug-in (``work`` None)."""
    lazy = _dispatch.is_dask(cube)
    if lazy:
        check.real_numeric_dtype(fn, "cube", cube)
    else:
        cube = check.real_numeric(fn, "cube", cube)
        cube = cube.astype(result_dtype(cube.dtype), copy=False)
    check.ndim(fn, "cube", cube, (3,), "a 3-D array rows x cols x bands")
    check.nonempty(fn, "cube", cube)
    band_count = cube.shape[2]
    band_index = masking.band_indices(fn, bands, band_count)
    work = None if lazy else masking.take_bands(cube, band_index, 2)
    valid = None if lazy else masking.valid_pixels(fn, "cube", work, 2, mask, nodata)
    bands_used = band_count if band_index is None else band_index.size
    levels = None if sigma is None else _given_levels(fn, sigma, band_index, band_count, bands_used)
    if whiten is not None and not isinstance(whiten, (bool, np.bool_)):
        raise TypeError(f"{fn}: whiten must be True, False or None, got {whiten!r}")
    params = _parameters(fn, bands_used, cube.shape[0] * cube.shape[1], **params)
    if not lazy:
        if levels is None:
            levels = _estimated_levels(fn, work, valid)
        if levels_only:
            work = None
        elif valid is not None:
            work = masking.fill_from_nearest(work, valid)
    if levels is not None and whiten is None:
        whiten = bool(levels.max() > WHITEN_SPREAD * levels.min())
    if whiten and work is not None:
        work = (work / levels).astype(cube.dtype)
    return Prepared(band_index, band_count, params, work, valid, levels, whiten)


# The iterations and first subspace of a call that sets neither, where the
# scene has bands enough (see fitted_schedule).
DEFAULT_ITERATIONS = 5
DEFAULT_SUBSPACE = 4


def fitted_schedule(n_iterations, subspace_dim, limit):
    """The iteration count and first subspace dimension for a call that
    left either unset (None), and whether one was lowered from its default:
    the defaults, or the most iterations whose last subspace,
    ``subspace_dim`` + (n - 1)·n, stays within ``limit`` = min(bands,
    rows·cols). A value the caller set is kept as it is, for the plug-in to
    refuse if it does not fit."""
    lowered = False
    if subspace_dim is None:
        subspace_dim = min(DEFAULT_SUBSPACE, max(1, limit))
        lowered = subspace_dim != DEFAULT_SUBSPACE
    if n_iterations is None:
        n_iterations = DEFAULT_ITERATIONS
        if isinstance(subspace_dim, int):  # a wrong type is refused by name below
            while n_iterations > 1 and subspace_dim + (n_iterations - 1) * n_iterations > limit:
                n_iterations -= 1
        lowered = lowered or n_iterations != DEFAULT_ITERATIONS
    return n_iterations, subspace_dim, lowered


def _parameters(fn, bands_used, pixels, *, patch_size, search_radius, grid_step, n_iterations, subspace_dim,
                group_size, wnnm_constant, noise_scale):
    """The plug-in's parameters checked as kapy's own rules ask, as a dict;
    raises naming the parameter. Only their types here, and that the
    iterations are not negative: the limits of the integer ones are the
    plug-in's, which refuses them before doing any work (see
    _PLUGIN_NAMES)."""
    limit = min(bands_used, pixels)
    n_iterations, subspace_dim, lowered = fitted_schedule(n_iterations, subspace_dim, limit)
    if lowered:
        dims = ", ".join(str(subspace_dim + i * (i + 1)) for i in range(n_iterations))
        _notes.note(f"{fn}: {bands_used} bands allow {n_iterations} iterations (subspaces of {dims} dimensions) "
                    f"rather than the default {DEFAULT_ITERATIONS} from {DEFAULT_SUBSPACE} dimensions; pass "
                    f"n_iterations and subspace_dim to choose")
    check.integer(fn, "n_iterations", n_iterations, 0)
    params = {name: check.integer(fn, name, value) for name, value in (
        ("patch_size", patch_size), ("search_radius", search_radius), ("grid_step", grid_step),
        ("n_iterations", n_iterations), ("subspace_dim", subspace_dim), ("group_size", group_size))}
    wnnm_constant = default_wnnm_constant(bands_used) if wnnm_constant is None else wnnm_constant
    params["wnnm_constant"] = check.positive_real(fn, "wnnm_constant", wnnm_constant)
    params["noise_scale"] = check.positive_real(fn, "noise_scale", noise_scale)
    return params


# The plug-in's inputs and its names in its refusals, as this module calls them.
_PLUGIN_NAMES = {
    1: "cube", 2: "patch_size", 3: "search_radius", 4: "grid_step", 5: "n_iterations", 6: "subspace_dim",
    7: "group_size", 8: "sigma", 9: "wnnm_constant", 10: "noise_scale",
    "patchSize": "patch_size", "searchRadius": "search_radius", "gridStep": "grid_step",
    "iterationCount": "n_iterations", "subspaceDim": "subspace_dim", "groupSize": "group_size",
}


def _given_levels(fn, sigma, band_index, band_count, bands):
    """The caller's sigma as one level per band used."""
    if np.ndim(sigma) == 0:
        return np.full(bands, check.positive_real(fn, "sigma", sigma))
    levels = check.real_array(fn, "sigma", sigma)
    if levels.shape != (band_count,):
        raise ValueError(f"{fn}: sigma must be one level or one level per band ({band_count}), "
                         f"got shape {levels.shape}")
    levels = masking.take_bands(levels, band_index, 0)
    bad = levels[~(np.isfinite(levels) & (levels > 0))]
    if bad.size:
        raise ValueError(f"{fn}: sigma must be finite and > 0 in every band used, got {bad[:5].tolist()}")
    return levels


def _estimated_levels(fn, work, valid):
    levels = noise.band_levels(fn, work, valid)
    if not levels.any():
        raise ValueError(f"{fn}: the cube shows no noise in any band, so sigma cannot be estimated; pass sigma")
    return np.maximum(levels, _LEVEL_FLOOR * levels.max())
