"""Unmixing: abundances of endmembers in every pixel.

Endmember matrices are bands x p (one spectrum per column); pixels come as a
spectrum, a bands x N matrix or a rows x cols x bands cube, and abundances go
back in the same layout (p, p x N or rows x cols x p). Arguments are checked
before the plug-in is loaded.

Each function takes ``plugin_dir``: the folder to load its plug-in from
(for example an installed copy); by default the runtime's search path decides.
"""

import numpy as np

from . import _checks as check
from . import _plugins
from . import masking

__all__ = ["ncls", "fcls"]


def _pixel_matrix(fn, name, pixels, bands, *, mask=None, nodata=None, band_index=None):
    """The valid pixels of ``pixels`` as a matrix of the bands in
    ``band_index`` x valid pixels, and a function giving the p x n result back
    in the caller's layout (p, p x N or rows x cols x p), NaN at the pixels
    without data."""
    pixels = check.real_array(fn, name, pixels)
    check.ndim(fn, name, pixels, (1, 2, 3),
               "a spectrum (bands), a pixel matrix bands x N or a cube rows x cols x bands")
    band_axis = 0 if pixels.ndim < 3 else 2
    if pixels.shape[band_axis] != bands:
        raise ValueError(f"{fn}: {name} has shape {pixels.shape}, its band axis {band_axis} has "
                         f"{pixels.shape[band_axis]} bands, but endmembers have {bands} bands (rows)")
    pixels = masking.take_bands(pixels, band_index, band_axis)
    valid = masking.valid_pixels(fn, name, pixels, band_axis, mask, nodata)
    used = pixels.shape[band_axis]
    if pixels.ndim == 1:
        matrix, layout = pixels[:, None], lambda result: result[:, 0]
    elif pixels.ndim == 2:
        matrix, layout = pixels, lambda result: result
    else:
        rows, cols, _ = pixels.shape
        matrix = pixels.reshape(rows * cols, used, order="F").T
        layout = lambda result: result.T.reshape((rows, cols, result.shape[0]), order="F")  # noqa: E731
    if valid is None:
        return matrix, layout
    # Pixels without data never reach the solver: they cost nothing and
    # cannot change the others.
    columns = valid.ravel(order="F")

    def restore(result):
        full = np.full((result.shape[0], columns.size), np.nan)
        full[:, columns] = result
        return layout(full)

    return matrix[:, columns], restore


def _endmember_matrix(fn, endmembers, bands):
    """The endmembers restricted to the bands used, those bands' indices
    (None for all), and the endmembers' own band count."""
    endmembers = check.real_array(fn, "endmembers", endmembers)
    check.ndim(fn, "endmembers", endmembers, (2,), "a 2-D array bands x p, one spectrum per column")
    check.nonempty(fn, "endmembers", endmembers)
    band_index = masking.band_indices(fn, bands, endmembers.shape[0])
    used = masking.take_bands(endmembers, band_index, 0)
    check.finite(fn, "endmembers", used)
    return used, band_index, endmembers.shape[0]


def ncls(endmembers, pixels, tol=1e-9, *, mask=None, nodata=None, bands=None, progress=None, plugin_dir=None):
    """Non-negative least-squares abundances, pixel by pixel.

    Forms the Gram matrix EᵀE and the projections Eᵀy itself and calls the
    one-pixel solver for every pixel.

    Args:
        endmembers: bands x p, one endmember spectrum per column.
        pixels: a spectrum (bands), a pixel matrix bands x N, or a cube
            rows x cols x bands.
        tol: > 0; gradients above it count as improvable and abundances at or
            below it as zero. It is absolute, in the units of EᵀE (squared
            data units); the default suits reflectance-like data.
        mask, nodata, bands: which pixels and bands to use; see ``fcls``.
        progress: optional callable(done, total), called now and then.
        plugin_dir: folder holding ``ncls_unmix.so``, or None.

    Returns:
        Abundances in the layout of ``pixels``: p, p x N or rows x cols x p.
    """
    fn = "ncls"
    endmembers, band_index, band_count = _endmember_matrix(fn, endmembers, bands)
    matrix, restore = _pixel_matrix(fn, "pixels", pixels, band_count, mask=mask, nodata=nodata,
                                    band_index=band_index)
    tol = check.positive_real(fn, "tol", tol)
    if progress is not None and not callable(progress):
        raise TypeError(f"{fn}: progress must be callable or None, got {type(progress).__name__}")

    plugin = _plugins.load("ncls_unmix", plugin_dir)
    gram = np.asfortranarray(endmembers.T @ endmembers)
    projections = endmembers.T @ matrix
    total = projections.shape[1]
    result = np.empty_like(projections)
    report_every = max(1, total // 20)
    for j in range(total):
        (x,) = plugin(gram, projections[:, j], tol, nout=1)
        result[:, j] = x[:, 0]
        if progress is not None and ((j + 1) % report_every == 0 or j + 1 == total):
            progress(j + 1, total)
    return restore(result)


def fcls(endmembers, pixels_or_cube, *, mask=None, nodata=None, bands=None, threads=None, plugin_dir=None):
    """Fully constrained abundances (non-negative, summing to one) of every
    pixel, pixels solved in parallel.

    Args:
        endmembers: bands x p, one endmember spectrum per column.
        pixels_or_cube: a spectrum (bands), a pixel matrix bands x N, or a cube
            rows x cols x bands.
        mask: booleans of the pixel shape (rows x cols for a cube, N for a
            matrix), True where the pixel holds data. Pixels without data are
            not solved and come back as NaN; the others get the same
            abundances, bit for bit, as without them. Without a mask, pixels
            with a NaN count as having no data.
        nodata: a value that marks a pixel without data when every band used
            holds it (for example -9999), or None.
        bands: the bands to fit, as indices or a boolean band mask (a file's
            bad-band list); the others are ignored in endmembers and pixels.
        threads: cap on the worker threads, or None for all cores.
        plugin_dir: folder holding ``fcls_unmix.so``, or None.

    Returns:
        Abundances in the layout of the pixels: p, p x N or rows x cols x p.
    """
    fn = "fcls"
    endmembers, band_index, band_count = _endmember_matrix(fn, endmembers, bands)
    matrix, restore = _pixel_matrix(fn, "pixels_or_cube", pixels_or_cube, band_count, mask=mask, nodata=nodata,
                                    band_index=band_index)
    if matrix.shape[1] > check.INT32_MAX:
        raise ValueError(f"{fn}: {matrix.shape[1]} pixels are more than one call can take (2**31 - 1)")

    plugin = _plugins.load("fcls_unmix", plugin_dir)
    with _plugins.thread_cap(threads):
        (result,) = plugin(endmembers, matrix, nout=1)
    return restore(result)
