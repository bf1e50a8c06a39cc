"""Unmixing: abundances of endmembers in every pixel.

Endmember matrices are bands x p (one spectrum per column); pixels come as a
spectrum, a bands x N matrix or a rows x cols x bands cube, and abundances go
back in the same layout (p, p x N or rows x cols x p). Arguments are checked
before the plug-in is loaded; the pixels' values, in fcls without a mask or
a no-data value, by the plug-in as it solves them (a NaN marks a pixel
without data, an infinity is refused), so that the pixels are read once.

The plug-ins compute in double precision. A float64 cube in C order (numpy's
default) or a float64 pixel matrix in Fortran order is read in place and the
abundances come back as a view of the plug-in's output; other pixels (float32,
integers, other orders) are converted to float64 a block of about 64 MiB at a
time, never as a whole converted cube. Choosing bands or leaving out pixels
without data takes a copy of the pixels used.

A Dask array of pixels (or a DataArray over one, with a "band" dimension) is
unmixed lazily block by block over its pixel chunks, the band axis merged
into one chunk first; pixels are solved independently, so the result is the
one-shot result bit for bit. Blocks without any data come back as NaN.

Each function takes ``plugin_dir``: the folder to load its plug-in from
(for example an installed copy); by default the runtime's search path decides.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from . import _checks as check
from . import _dispatch
from . import _image
from . import _plugins
from . import _progress
from . import _renamed
from . import _xarray
from . import masking

__all__ = ["ncls", "fcls", "FCLS_METHODS"]


# The unmixing plug-ins compute in double precision. Pixels that are not
# float64 already in the plug-in's layout go over in converted blocks of about
# this size, so that a float32 or integer cube is never converted whole.
_BLOCK_BYTES = 64 << 20

# Pixels and endmembers whose levels (see check_scales) lie further apart
# than this factor are refused as being in different units. Files store
# reflectance scaled by 100 (per cent), 1000 or 10000, so a scene read
# without its factor against a library in 0 .. 1 sits 100 times or more
# away; the same units give levels within a factor of about 10 (a scene's
# brightest pixels against its brightest material, a shaded or wet scene
# against a dry library). 50 lies between the two, on either side.
SCALE_MISMATCH = 50.0
# Pixels looked at for the pixels' level: a strided sample, enough for a
# stable high quantile (its 99th percentile is the tenth brightest) while
# costing a few per cent of the smallest calls it guards.
_SCALE_SAMPLE = 1024


def _pixel_grid(fn, name, pixels, bands, *, mask=None, nodata=None, band_index=None, screened=False):
    """The pixels to solve as a grid of spectra whose last axis is the band
    axis (a cube as it is, a bands x N matrix as N x bands, a spectrum as
    1 x bands; only the pixels with data, as valid pixels x bands, when some
    have none), and a function giving the result grid (bands replaced by p)
    back in the caller's layout (p, p x N or rows x cols x p), NaN at the
    pixels without data.

    ``screened``: the plug-in itself tells the pixels without data (a NaN)
    as it solves them and refuses an infinity, so the pixels are handed
    over without a look of their own (only without a mask and a no-data
    value).

    The plug-ins read a bands x n column-major matrix, which is the C order
    of such a grid: a C-ordered cube or a Fortran-ordered pixel matrix is
    handed over as it is."""
    pixels = check.real_numeric(fn, name, pixels)
    check.ndim(fn, name, pixels, (1, 2, 3),
               "a spectrum (bands), a pixel matrix bands x N or a cube rows x cols x bands")
    band_axis = 0 if pixels.ndim < 3 else 2
    if pixels.shape[band_axis] != bands:
        raise ValueError(f"{fn}: {name} has shape {pixels.shape}, its band axis {band_axis} has "
                         f"{pixels.shape[band_axis]} bands, but endmembers have {bands} bands (rows)")
    pixels = masking.take_bands(pixels, band_index, band_axis)
    valid = None if screened else masking.valid_pixels(fn, name, pixels, band_axis, mask, nodata)
    if pixels.ndim == 1:
        grid, layout = pixels[None, :], lambda result: result[0]
    elif pixels.ndim == 2:
        grid, layout = pixels.T, lambda result: result.T
    else:
        grid, layout = pixels, lambda result: result
    if valid is None:
        return grid, layout

    # Pixels without data never reach the solver: they cost nothing and
    # cannot change the others.
    def restore(result):
        full = np.full(grid.shape[:-1] + (result.shape[-1],), np.nan)
        full[valid] = result
        return layout(full)

    return grid[valid], restore


def check_scales(fn, endmembers, grid):
    """Refuse endmembers and pixels in different units (by more than
    ``SCALE_MISMATCH``), which the solvers would fit with one-hot
    abundances, naming both levels and the fix.

    A pixel's level is the mean absolute value of its bands, and the
    pixels' level the 99th percentile of a strided sample of them (the
    bright pixels, which mixtures of the endmembers must reach); the
    endmembers' level is the largest of theirs. A level of 0 (black pixels,
    a zero endmember) says nothing of units and is let through, and so are
    pixels that are not finite, which the solvers judge themselves."""
    bands = grid.shape[-1]
    pixels = grid.size // bands
    if pixels == 0:
        return
    step = max(1, int((pixels / _SCALE_SAMPLE) ** (1.0 / (grid.ndim - 1))))
    sample = np.abs(grid[(slice(None, None, step),) * (grid.ndim - 1)].reshape(-1, bands), dtype=np.float64)
    levels = sample.mean(axis=1)
    levels = levels[np.isfinite(levels)]  # pixels the plug-in screens itself may hold a NaN
    if levels.size == 0:
        return
    pixel_level = float(np.percentile(levels, 99))
    endmember_level = float(np.abs(endmembers).mean(axis=0).max())
    if pixel_level == 0 or endmember_level == 0:
        return
    ratio = pixel_level / endmember_level
    if 1.0 / SCALE_MISMATCH <= ratio <= SCALE_MISMATCH:
        return
    raise ValueError(
        f"{fn}: pixels and endmembers are in different units: the bright pixels' values are about "
        f"{pixel_level:.4g}, the endmembers' {endmember_level:.4g}, {max(ratio, 1 / ratio):.3g} times "
        f"{'larger' if ratio > 1 else 'smaller'} (more than {SCALE_MISMATCH:g}); bring both to one scale, for "
        f"example a scene stored as reflectance x 10000 divided by 10000 (kapy.read_image does so when its file "
        f"states the factor: ENVI 'reflectance scale factor', GDAL band scale)")


def _solve_grid(grid, solve, report):
    """Applies ``solve`` (a bands x n float64 column-major matrix and a
    progress callback to its p x n result) to every spectrum of ``grid``;
    returns the grid of results. The blocks' progress goes to ``report`` as
    one count of pixels.

    A float64 grid in C order goes over in one call and its result comes back
    as a view of the plug-in's output; any other is converted a block of grid
    rows at a time (pixels are solved independently, so the blocks give the
    same bits as one call)."""
    bands = grid.shape[-1]
    if grid.size == 0 or (grid.dtype == np.float64 and grid.flags.c_contiguous):
        flat = np.ascontiguousarray(grid, dtype=np.float64).reshape(-1, bands)
        result = solve(flat.T, report.call)
        return result.T.reshape(grid.shape[:-1] + (result.shape[0],))
    step = max(1, _BLOCK_BYTES // (8 * (grid.size // grid.shape[0])))
    # One conversion buffer for every block; the plug-in's results are its own arrays.
    buffer = np.empty((min(step, grid.shape[0]),) + grid.shape[1:], dtype=np.float64)
    out = None
    for start in range(0, grid.shape[0], step):
        piece = grid[start:start + step]
        block = buffer[:piece.shape[0]]
        block[...] = piece
        result = solve(block.reshape(-1, bands).T, report.call)
        report.advance(block.size // bands)
        if out is None:
            out = np.empty(grid.shape[:-1] + (result.shape[0],), dtype=result.dtype)
        out[start:start + step] = result.T.reshape(piece.shape[:-1] + (result.shape[0],))
    return out


@dataclass(frozen=True)
class EndmemberMatrix:
    """The endmembers of a call, checked, as both the whole-array and the
    lazy path take them."""

    used: np.ndarray                 # bands used x p, finite
    band_index: np.ndarray | None    # the bands used, None for all
    band_count: int                  # the endmembers' own band count

    def all_bands(self) -> np.ndarray:
        """The endmembers again in all ``band_count`` bands (zeros in the
        bands left out), for blocks that choose the bands themselves."""
        if self.band_index is None:
            return self.used
        full = np.zeros((self.band_count, self.used.shape[1]))
        full[self.band_index] = self.used
        return full


def library_matrix(fn, name, spectra, bands) -> EndmemberMatrix:
    """Spectra (bands x p, any p) restricted to the bands used, checked;
    raises naming ``fn`` and the argument ``name``."""
    spectra = check.real_array(fn, name, spectra)
    check.ndim(fn, name, spectra, (2,), "a 2-D array bands x p, one spectrum per column")
    check.nonempty(fn, name, spectra)
    band_index = masking.band_indices(fn, bands, spectra.shape[0])
    used = masking.take_bands(spectra, band_index, 0)
    check.finite(fn, name, used)
    return EndmemberMatrix(used, band_index, spectra.shape[0])


def check_fewer_endmembers_than_bands(fn, endmembers):
    """Refuse more endmembers than bands: least-squares abundances are then
    not unique (the solvers give one of many), which is a library's
    question, not an endmember set's."""
    bands, p = endmembers.shape
    if p > bands:
        raise ValueError(f"{fn}: {p} endmembers but only {bands} bands used: with more endmembers than bands the "
                         f"abundances are not unique; unmix against a library with kapy.sparse_unmix "
                         f"(kapy unmix --library FILE), or give at most {bands} endmembers")


def endmember_matrix(fn, endmembers, bands) -> EndmemberMatrix:
    """The endmembers restricted to the bands used, checked, at most as
    many as the bands; raises naming ``fn``."""
    checked = library_matrix(fn, "endmembers", endmembers, bands)
    check_fewer_endmembers_than_bands(fn, checked.used)
    return checked


@_image.accepts_image("pixels", "abundances")
@_xarray.accepts_data_array("pixels", "abundances")
@_dispatch.accepts_lazy("pixels")
def ncls(endmembers: ArrayLike, pixels: ArrayLike, tol: float = 1e-9, *, mask: ArrayLike | None = None,
         nodata: float | None = None, bands: Sequence[int] | ArrayLike | None = None,
         threads: int | None = None, progress: bool | Callable[[int, int], None] = False,
         plugin_dir: str | os.PathLike | None = None) -> np.ndarray:
    """Non-negative least-squares abundances, pixel by pixel.

    Forms the Gram matrix EᵀE and the projections Eᵀy itself and has the
    host call the one-pixel solver once for every pixel, from its worker
    threads; every pixel gets what a call of its own would give.

    Parameters
    ----------
    endmembers : (bands, p) array_like
        Bands x p, one endmember spectrum per column.
    pixels : (bands,), (bands, N) or (rows, cols, bands) array_like or Image
        A spectrum (bands), a pixel matrix bands x N, or a cube
        rows x cols x bands, in the units of the endmembers (see
        ``check_scales``); an Image as for ``fcls``.
    tol : float, optional
        Tolerance > 0: gradients above it count as improvable and
        abundances at or below it as zero. It is absolute, in the units of EᵀE (squared
        data units); the default suits reflectance-like data.
    mask, nodata, bands : optional
        Which pixels and bands to use; see ``fcls``.
    threads : int, optional
        Cap on the worker threads, or None for all cores.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total)
        counting pixels, called now and then (see ``kapy._progress``).
    plugin_dir : str or path-like, optional
        Folder holding ``ncls_unmix.so``, or None.

    Returns
    -------
    ndarray of float64, or Image of float32 for an Image
        Abundances in the layout of ``pixels``: p, p x N or rows x cols x p.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what was expected.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.
    """
    fn = "ncls"
    checked = endmember_matrix(fn, endmembers, bands)
    endmembers = checked.used
    grid, restore = _pixel_grid(fn, "pixels", pixels, checked.band_count, mask=mask, nodata=nodata,
                                band_index=checked.band_index)
    check_scales(fn, endmembers, grid)
    tol = check.positive_real(fn, "tol", tol)
    _progress.check(fn, progress)

    plugin = _plugins.load("ncls_unmix", plugin_dir)
    gram = np.asfortranarray(endmembers.T @ endmembers)

    def solve(matrix, progress_of_call):
        projections = np.asfortranarray(endmembers.T @ matrix)
        if projections.shape[1] == 0:
            return projections
        (result,) = plugin.each_column(gram, projections, tol, split=(1,), progress=progress_of_call)
        return result

    with _plugins.thread_cap(threads, fn), _progress.reporting(fn, progress, "ncls", unit="pixel",
                                                           total=grid.size // grid.shape[-1]) as report:
        return restore(_solve_grid(grid, solve, report))


FCLS_METHODS = {"exact": "fcls_exact", "elimination": "fcls_elimination"}


@_renamed.renamed(pixels_or_cube="pixels")
@_image.accepts_image("pixels", "abundances")
@_xarray.accepts_data_array("pixels", "abundances")
@_dispatch.accepts_lazy("pixels")
def fcls(endmembers: ArrayLike, pixels: ArrayLike, *, method: str = "exact", return_kkt: bool = False,
         mask: ArrayLike | None = None, nodata: float | None = None, bands: Sequence[int] | ArrayLike | None = None,
         threads: int | None = None, progress: bool | Callable[[int, int], None] = False,
         plugin_dir: str | os.PathLike | None = None) -> np.ndarray | tuple[np.ndarray, np.ndarray]:
    """Fully constrained abundances (non-negative, summing to one) of every
    pixel, pixels solved in parallel.

    Parameters
    ----------
    endmembers : (bands, p) array_like
        Bands x p, one endmember spectrum per column.
    pixels : (bands,), (bands, N) or (rows, cols, bands) array_like or Image
        A spectrum (bands), a pixel matrix bands x N, or a cube
        rows x cols x bands, in the units of the endmembers (values more
        than ``SCALE_MISMATCH`` times apart are refused, see
        ``check_scales``); computed in double precision, a float64
        C-ordered cube without any copy (see the module). An ``Image``
        (``kapy.read_image``, in the scene's units) is unmixed without its
        no-data pixels and gives a float32 Image of abundances, NaN where
        no data, named after the endmembers; endmembers read from a file
        (``kapy.read_endmembers``) are put onto its wavelengths first (see
        ``kapy._image``).
    method : {'exact', 'elimination'}, optional
        "exact" (``fcls_exact``): for every pixel the minimiser of
        ||E a - y|| over a >= 0, sum(a) = 1. "elimination"
        (``fcls_elimination``, the bits of ``fcls_unmix``): the
        elimination rule, which drops the endmember with the most negative
        abundance and never takes it back; a little faster, and off the
        optimum on some pixels.
    return_kkt : bool, optional
        Also return every pixel's KKT residual, its distance from
        the optimality conditions (1e-12 or below: optimal to rounding);
        "exact" only.
    mask : array_like of bool, optional
        Booleans of the pixel shape (rows x cols for a cube, N for a
        matrix), True where the pixel holds data. Pixels without data are
        not solved and come back as NaN; the others get the same
        abundances, bit for bit, as without them. Without a mask, pixels
        with a NaN count as having no data.
    nodata : float, optional
        A value that marks a pixel without data when every band used
        holds it (for example -9999), or None.
    bands : sequence of int or array_like of bool, optional
        The bands to fit, as indices or a boolean band mask (a file's
        bad-band list); the others are ignored in endmembers and pixels.
    threads : int, optional
        Cap on the worker threads, or None for all cores.
    progress : bool or callable, optional
        True for a bar on a terminal, or a callable(done, total)
        counting pixels (see ``kapy._progress``).
    plugin_dir : str or path-like, optional
        Folder holding the method's plug-in, or None.

    Returns
    -------
    ndarray of float64 (Image of float32), or (ndarray, ndarray) with return_kkt
        Abundances (float64, the solver's precision; float32 in an Image,
        as written to files) in the layout of the pixels: p, p x N or
        rows x cols x p; with ``return_kkt`` also the residuals in the pixel
        layout (a number, N or rows x cols), NaN where a pixel has no data.

    Raises
    ------
    TypeError, ValueError
        A bad argument, named in the message with what was seen and what was expected.
    FileNotFoundError
        No plug-in file in ``plugin_dir``.
    """
    fn = "fcls"
    check_fcls_options(fn, method, return_kkt)
    _progress.check(fn, progress)
    checked = endmember_matrix(fn, endmembers, bands)
    endmembers = checked.used
    # Both plug-ins take a pixel holding a NaN for one without data and give
    # it NaN, inside their parallel pixel loop: the pixels are read once.
    screened = mask is None and nodata is None
    grid, restore = _pixel_grid(fn, "pixels", pixels, checked.band_count, mask=mask, nodata=nodata,
                                band_index=checked.band_index, screened=screened)
    check_scales(fn, endmembers, grid)
    pixel_count = grid.size // grid.shape[-1]
    if pixel_count > check.INT32_MAX:
        raise ValueError(f"{fn}: {pixel_count} pixels are more than one call can take (2**31 - 1)")

    plugin = _plugins.load(FCLS_METHODS[method], plugin_dir)

    def solve(matrix, progress_of_call):
        if method == "elimination":
            return plugin(endmembers, matrix, nout=1, progress=progress_of_call)[0]
        abundances, residuals = plugin(endmembers, matrix, True, nout=2, progress=progress_of_call)
        # The residuals ride along as one more row, back through the same layout.
        return np.vstack([abundances, residuals]) if return_kkt else abundances

    import kaphost

    def check_pixels():
        # What the plug-in found (an infinity, or no pixel with data), in
        # the words of the pixels' own check, which raises it.
        _pixel_grid(fn, "pixels", pixels, checked.band_count, band_index=checked.band_index)

    try:
        with _plugins.thread_cap(threads, fn), _progress.reporting(fn, progress, "fcls", unit="pixel",
                                                               total=pixel_count) as report:
            result = restore(_solve_grid(grid, solve, report))
    except kaphost.PluginError:
        if screened:
            check_pixels()
        raise
    axis = 0 if result.ndim < 3 else 2
    if screened and pixel_count and np.isnan(np.take(result, 0, axis=axis)).all():
        check_pixels()
    if not return_kkt:
        return result
    abundances, residuals = np.split(result, [endmembers.shape[1]], axis=axis)
    residuals = np.squeeze(residuals, axis=axis)
    return abundances, (float(residuals) if residuals.ndim == 0 else residuals)


def check_fcls_options(fn, method, return_kkt):
    """Refuse a method fcls does not know, or residuals it cannot give."""
    if method not in FCLS_METHODS:
        raise ValueError(f"{fn}: method must be one of {', '.join(map(repr, FCLS_METHODS))}, got {method!r}")
    if not isinstance(return_kkt, (bool, np.bool_)):
        raise TypeError(f"{fn}: return_kkt must be True or False, got {return_kkt!r}")
    if return_kkt and method != "exact":
        raise ValueError(f"{fn}: return_kkt needs method='exact', got method={method!r}")
